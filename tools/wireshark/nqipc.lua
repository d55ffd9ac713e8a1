-- nqipc: Wireshark dissector for the framed IPC protocol of the NqTcpIpcUdp socket library.
--
-- Every message is a 24-byte header (identity text, version text, little-endian signed 32-bit
-- payload size) and its payload. Each side opens the connection with a hello, a header without
-- payload. The dissector decodes the library's default port and, heuristically, any TCP stream
-- that starts with a hello, and it flags with expert info what a receiving library would refuse.
-- Load it by hand with `tshark -X lua_script:nqipc.lua`, or install it into a Lua plugin folder.

local HEADER_SIZE = 24
local IDENTITY_WIDTH = 14
local VERSION_WIDTH = 6
local SERVER_IDENTITY = "TNqIPC_Server"
local CLIENT_IDENTITY = "TNqIPC_Client"
local VERSION = "v 1.0"
-- The receiving library takes a larger size for a corrupt stream; asking Wireshark to reassemble
-- more than that would make a hostile size hold the rest of the stream back for ever.
local MAX_MESSAGE_SIZE = 16 * 1024 * 1024
local DEFAULT_PORT = 1503
-- What every header begins with; a stray block ends where this may begin.
local IDENTITY_STEM = "TNqIPC_"
local INFO_TEXT_MAX = 40

local nqipc = Proto("nqipc", "NqTcpIpcUdp IPC")

local f = {
    type = ProtoField.string("nqipc.type", "Type"),
    identity = ProtoField.string("nqipc.identity", "Identity"),
    version = ProtoField.string("nqipc.version", "Version"),
    size = ProtoField.int32("nqipc.size", "Size", base.DEC),
    payload = ProtoField.bytes("nqipc.payload", "Payload"),
    text = ProtoField.string("nqipc.text", "Text"),
    stray = ProtoField.bytes("nqipc.stray", "Stray bytes"),
    unframed = ProtoField.bytes("nqipc.unframed", "Unframed bytes"),
    dropped = ProtoField.bytes("nqipc.dropped", "Dropped bytes"),
    undelivered = ProtoField.bytes("nqipc.undelivered", "Undelivered bytes"),
}
nqipc.fields = { f.type, f.identity, f.version, f.size, f.payload, f.text, f.stray, f.unframed,
    f.dropped, f.undelivered }

local e = {
    identity = ProtoExpert.new("nqipc.identity.wrong", "Wrong identity",
        expert.group.PROTOCOL, expert.severity.ERROR),
    version = ProtoExpert.new("nqipc.version.wrong", "Wrong version in a hello",
        expert.group.PROTOCOL, expert.severity.ERROR),
    message_version = ProtoExpert.new("nqipc.version.unchecked", "Other version in a message",
        expert.group.PROTOCOL, expert.severity.WARN),
    stray = ProtoExpert.new("nqipc.stray.block", "Stray bytes where a header should begin",
        expert.group.MALFORMED, expert.severity.ERROR),
    size = ProtoExpert.new("nqipc.size.illegal", "Illegal size",
        expert.group.MALFORMED, expert.severity.ERROR),
    empty = ProtoExpert.new("nqipc.empty", "Empty message",
        expert.group.SEQUENCE, expert.severity.NOTE),
    unreassembled = ProtoExpert.new("nqipc.unreassembled", "Not reassembled",
        expert.group.REASSEMBLE, expert.severity.NOTE),
    dropped = ProtoExpert.new("nqipc.dropped", "Dropped with a refused block",
        expert.group.SEQUENCE, expert.severity.WARN),
    undelivered = ProtoExpert.new("nqipc.undelivered", "Sent after the receiver closed",
        expert.group.SEQUENCE, expert.severity.WARN),
}
nqipc.experts = { e.identity, e.version, e.message_version, e.stray, e.size, e.empty,
    e.unreassembled, e.dropped, e.undelivered }

nqipc.prefs.port = Pref.uint("TCP port", DEFAULT_PORT,
    "The port an IPC server listens on; its side of a connection sends the server identity")

local f_stream = Field.new("tcp.stream")
local f_tcp_len = Field.new("tcp.len")

-- Per TCP stream: which endpoint is the server, where each direction's first header lies (that
-- one is the hello), and where the receiver of a direction closed the connection. Filled on the
-- first pass, read again when a packet is revisited.
local streams = {}

function nqipc.init()
    streams = {}
end

-- The text of a fixed-width field: up to its first zero byte, as the library compares it.
local function field_text(raw)
    local zero = raw:find("\0", 1, true)
    return zero and raw:sub(1, zero - 1) or raw
end

-- A text as the test window and nqcat show it: bytes read as ISO 8859-1, with CR, LF and the
-- backslash as \r, \n and \\ and the other control bytes and DEL as \xNN, so that a payload
-- can neither break the line it is shown in nor be told apart from an escape.
local function readable(raw)
    return (raw:gsub("[\0-\31\\\127-\255]", function(c)
        local b = c:byte()
        if b == 13 then return "\\r" end
        if b == 10 then return "\\n" end
        if b == 92 then return "\\\\" end
        if b >= 128 then return string.char(0xC0 + math.floor(b / 64), 0x80 + b % 64) end
        return string.format("\\x%02x", b)
    end))
end

local function padded(text, width)
    return text .. string.rep("\0", width - #text)
end
local SERVER_FIELD = padded(SERVER_IDENTITY, IDENTITY_WIDTH)
local CLIENT_FIELD = padded(CLIENT_IDENTITY, IDENTITY_WIDTH)

-- Whether these bytes can begin a header: a prefix of either identity field.
local function may_begin_header(raw)
    return raw == SERVER_FIELD:sub(1, #raw) or raw == CLIENT_FIELD:sub(1, #raw)
end

-- Where the next header may begin behind a stray byte at `from`: the next identity stem, or a
-- piece of one at the very end, which the next segment may complete.
local function next_header_start(tvb, from)
    local len = tvb:len()
    if from >= len then return len end
    local rest = tvb:raw(from, len - from)
    local at = rest:find(IDENTITY_STEM, 1, true)
    if at then return from + at - 1 end
    for piece = math.min(#IDENTITY_STEM - 1, #rest), 1, -1 do
        if rest:sub(-piece) == IDENTITY_STEM:sub(1, piece) then return len - piece end
    end
    return len
end

local function endpoint(address, port)
    return tostring(address) .. ":" .. port
end

local function stream_state(pinfo)
    local field = f_stream()
    local key = field and field.value or (endpoint(pinfo.src, pinfo.src_port) .. "-" ..
        endpoint(pinfo.dst, pinfo.dst_port))
    local state = streams[key]
    if not state then
        state = { first = {}, ended = {} }
        streams[key] = state
    end
    return state
end

-- The server end of the stream: the one on the IPC port, else the one the first hello names.
local function learn_server(state, pinfo, identity)
    if state.server then return end
    local port = nqipc.prefs.port
    local src = endpoint(pinfo.src, pinfo.src_port)
    local dst = endpoint(pinfo.dst, pinfo.dst_port)
    if pinfo.dst_port == port and pinfo.src_port ~= port then
        state.server = dst
    elseif pinfo.src_port == port and pinfo.dst_port ~= port then
        state.server = src
    elseif identity == CLIENT_IDENTITY then
        state.server = dst
    elseif identity == SERVER_IDENTITY then
        state.server = src
    end
end

local function shorten(text)
    if #text <= INFO_TEXT_MAX then return text end
    return text:sub(1, INFO_TEXT_MAX) .. "..."
end

local function side_name(identity)
    return identity == SERVER_IDENTITY and "Server" or "Client"
end

local function plural(count, one, many)
    return string.format("%d %s", count, count == 1 and one or many)
end

-- The receiver reads a header at the start of a read whole and refuses one that is none: it
-- reports an illegal message, drops it with the rest of that read and goes on with the next.
-- The dissector takes a segment for a read.
local function dissect_stray(tvb, tree, offset, stop, infos)
    local len = tvb:len()
    local count = stop - offset
    local item = tree:add(nqipc, tvb(offset, count), "NqTcpIpcUdp IPC, stray bytes")
    item:add(f.stray, tvb(offset, count))
    local behind = len - stop
    item:add_proto_expert_info(e.stray, string.format(
        "%s no header: the receiver reports an illegal message and drops %s%s, then reads on",
        plural(count, "byte that begins", "bytes that begin"), count == 1 and "it" or "them",
        behind > 0 and string.format(" with the %s behind in that read",
            plural(behind, "byte", "bytes")) or ""))
    infos[#infos + 1] = string.format("Stray bytes (%d)", count)
end

-- What the receiver drops with a block it refused: the rest of the read.
local function dissect_dropped(tvb, tree, offset, infos)
    local count = tvb:len() - offset
    if count <= 0 then return end
    local item = tree:add(nqipc, tvb(offset, count), "NqTcpIpcUdp IPC, dropped")
    item:add(f.dropped, tvb(offset, count))
    item:add_proto_expert_info(e.dropped, string.format(
        "%s read with a refused block: the receiver drops them with it",
        plural(count, "byte", "bytes")))
    infos[#infos + 1] = string.format("Dropped (%s)", plural(count, "byte", "bytes"))
end

-- Bytes where a header should go on that can begin none, fewer than a header's worth or
-- completing one begun in an earlier read: the receiver can never find its way back into the
-- stream, reports an illegal message and closes the connection. Nothing after them in this
-- direction is delivered.
local function dissect_end(tvb, pinfo, tree, offset, state, src, infos)
    local len = tvb:len()
    local count = len - offset
    local item = tree:add(nqipc, tvb(offset, count), "NqTcpIpcUdp IPC, stray bytes")
    item:add(f.stray, tvb(offset, count))
    item:add_proto_expert_info(e.stray, string.format(
        "%s no header: the receiver reports an illegal message and closes the connection",
        plural(count, "byte that begins", "bytes that begin")))
    infos[#infos + 1] = string.format("Stray bytes (%d), connection closed", count)
    if not state.ended[src] then
        state.ended[src] = { frame = pinfo.number, at = tvb:offset() }
    end
end

-- Whether this call comes after the one in which the receiver closed the connection.
local function after_end(state, src, pinfo, tvb)
    local ended = state.ended[src]
    if not ended then return false end
    if pinfo.number ~= ended.frame then return pinfo.number > ended.frame end
    -- The bytes behind a reassembled message come in a call of their own, further into the frame.
    return tvb:offset() > ended.at
end

local function dissect_undelivered(tvb, pinfo, tree, state, src)
    local len = tvb:len()
    local item = tree:add(nqipc, tvb(0, len), "NqTcpIpcUdp IPC, after the end")
    item:add(f.undelivered, tvb(0, len))
    item:add_proto_expert_info(e.undelivered, string.format(
        "Sent after the receiver closed the connection in frame %d: not delivered",
        state.ended[src].frame))
    pinfo.cols.protocol = "NQIPC"
    pinfo.cols.info = string.format("Not delivered (%s)", plural(len, "byte", "bytes"))
    return len
end

-- One whole message at `offset`; its header has a known identity and a legal size.
local function dissect_message(tvb, pinfo, tree, offset, size, infos)
    local state = stream_state(pinfo)
    local identity = field_text(tvb:raw(offset, IDENTITY_WIDTH))
    local version = field_text(tvb:raw(offset + IDENTITY_WIDTH, VERSION_WIDTH))
    learn_server(state, pinfo, identity)

    local src = endpoint(pinfo.src, pinfo.src_port)
    -- A frame that completes a reassembled message is dissected again for the bytes behind
    -- it, in a buffer of its own: where that buffer lies in the frame tells the two apart.
    local place = pinfo.number .. ":" .. tvb:offset() .. ":" .. offset
    if not state.first[src] then state.first[src] = place end
    local hello = state.first[src] == place and size == 0

    local kind = hello and "Hello" or "Message"
    local summary = side_name(identity) .. " " .. (hello and "hello" or "message")
    local item = tree:add(nqipc, tvb(offset, HEADER_SIZE + size), "NqTcpIpcUdp IPC, " .. summary)
    item:add(f.type, tvb(offset, HEADER_SIZE), kind):set_generated()
    local identity_item = item:add(f.identity, tvb(offset, IDENTITY_WIDTH), identity)
    local version_item = item:add(f.version, tvb(offset + IDENTITY_WIDTH, VERSION_WIDTH),
        readable(version))
    item:add_le(f.size, tvb(offset + IDENTITY_WIDTH + VERSION_WIDTH, 4))

    if state.server then
        local expected = state.server == src and SERVER_IDENTITY or CLIENT_IDENTITY
        if identity ~= expected then
            identity_item:add_proto_expert_info(e.identity, string.format(
                "%s from the %s side, which should send %s: %s", identity,
                expected == SERVER_IDENTITY and "server" or "client", expected,
                hello and "the handshake fails"
                    or "the receiver reports an illegal message and drops it with the rest of " ..
                    "what it read"))
        end
    end
    if version ~= VERSION then
        if hello then
            version_item:add_proto_expert_info(e.version, string.format(
                "Version \"%s\" instead of \"%s\": the handshake fails", readable(version), VERSION))
        else
            version_item:add_proto_expert_info(e.message_version, string.format(
                "Version \"%s\" instead of \"%s\": after the handshake the receiver does not look",
                readable(version), VERSION))
        end
    end

    local info = summary
    if size > 0 then
        local payload = tvb(offset + HEADER_SIZE, size)
        item:add(f.payload, payload)
        local raw = payload:raw()
        local zero = raw:find("\0", 1, true)
        local length = zero and zero - 1 or size
        local text = readable(raw:sub(1, length))
        item:add(f.text, tvb(offset + HEADER_SIZE, math.max(length, 1)), text)
        info = string.format("%s, %d byte%s: \"%s\"", info, size, size == 1 and "" or "s",
            shorten(text))
    elseif not hello then
        item:add_proto_expert_info(e.empty,
            "A message without payload after the hello: the receiver hands out nothing")
    end
    infos[#infos + 1] = info
end

-- A header whose size no receiver accepts: nothing behind it can be framed any more.
local function dissect_illegal_size(tvb, pinfo, tree, offset, size, state, src, infos)
    local len = tvb:len()
    local identity = field_text(tvb:raw(offset, IDENTITY_WIDTH))
    local item = tree:add(nqipc, tvb(offset, len - offset), "NqTcpIpcUdp IPC, illegal size")
    item:add(f.identity, tvb(offset, IDENTITY_WIDTH), identity)
    item:add(f.version, tvb(offset + IDENTITY_WIDTH, VERSION_WIDTH),
        readable(field_text(tvb:raw(offset + IDENTITY_WIDTH, VERSION_WIDTH))))
    local size_item = item:add_le(f.size, tvb(offset + IDENTITY_WIDTH + VERSION_WIDTH, 4))
    size_item:add_proto_expert_info(e.size, string.format(
        "Size %d is %s: the receiver reports an illegal message and closes the connection", size,
        size < 0 and "negative" or ("over " .. MAX_MESSAGE_SIZE)))
    if len > offset + HEADER_SIZE then
        item:add(f.unframed, tvb(offset + HEADER_SIZE, len - offset - HEADER_SIZE))
    end
    infos[#infos + 1] = string.format("%s message, illegal size %d", side_name(identity), size)
    if not state.ended[src] then
        state.ended[src] = { frame = pinfo.number, at = tvb:offset() }
    end
end

local function dissect(tvb, pinfo, tree)
    local len = tvb:len()
    local offset = 0
    local infos = {}
    local state = stream_state(pinfo)
    local src = endpoint(pinfo.src, pinfo.src_port)
    learn_server(state, pinfo, nil)
    if after_end(state, src, pinfo, tvb) then
        return dissect_undelivered(tvb, pinfo, tree, state, src)
    end
    local function finish()
        if #infos == 0 then return len end
        local info = table.concat(infos, "; ")
        -- A segment that ends one reassembled message and holds more comes here twice; the
        -- second call adds to what the first one wrote.
        if tostring(pinfo.cols.protocol) == "NQIPC" then
            pinfo.cols.info:append("; " .. info)
        else
            pinfo.cols.protocol = "NQIPC"
            pinfo.cols.info = info
        end
        return len
    end
    -- Asks for the rest of a header or message that this segment only begins; without
    -- reassembly the piece is shown for what it is.
    local function need_more(missing)
        if pinfo.can_desegment > 0 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = missing
        else
            local item = tree:add(nqipc, tvb(offset, len - offset),
                "NqTcpIpcUdp IPC, beginning of a message")
            item:add(f.unframed, tvb(offset, len - offset))
            infos[#infos + 1] = "Beginning of a message"
        end
        return finish()
    end
    -- A buffer longer than this frame's segment begins with a header part held from an
    -- earlier segment, which the receiver completes byte by byte.
    local segment = f_tcp_len()
    local held_header = segment and len > segment.value

    while offset < len do
        local left = len - offset
        -- What the receiver of this direction takes for the start of a header: the other
        -- side's identity; either one while the dissector does not know the sides yet.
        local expected
        if state.server then
            expected = state.server == src and SERVER_FIELD or CLIENT_FIELD
        end
        local head = tvb:raw(offset, math.min(left, IDENTITY_WIDTH))
        local begins
        if expected then
            begins = head == expected:sub(1, #head)
        else
            begins = may_begin_header(head)
        end
        local whole_read = left >= HEADER_SIZE and not (offset == 0 and held_header)
        if offset == 0 and pinfo.can_desegment == 0 and not may_begin_header(head) then
            -- Without reassembly a segment may well go on with a message begun earlier.
            local stop = next_header_start(tvb, 1)
            local item = tree:add(nqipc, tvb(0, stop), "NqTcpIpcUdp IPC, continuation")
            item:add(f.unframed, tvb(0, stop))
            item:add_proto_expert_info(e.unreassembled,
                "TCP reassembly is off: these bytes may continue an earlier message")
            infos[#infos + 1] = "Continuation"
            offset = stop
        elseif not begins and not whole_read then
            dissect_end(tvb, pinfo, tree, offset, state, src, infos)
            offset = len
        elseif not begins and not may_begin_header(head) then
            local stop = next_header_start(tvb, offset + 1)
            dissect_stray(tvb, tree, offset, stop, infos)
            dissect_dropped(tvb, tree, stop, infos)
            offset = len
        elseif left < HEADER_SIZE then
            -- Not the missing header bytes alone: a second pass would then find the message
            -- cut where the header ends.
            return need_more(DESEGMENT_ONE_MORE_SEGMENT)
        else
            local size = tvb(offset + IDENTITY_WIDTH + VERSION_WIDTH, 4):le_int()
            if not begins then
                -- A header of the sender's own identity, read whole: refused before its size
                -- is looked at, with the rest of the read.
                if size >= 0 and left >= HEADER_SIZE + size then
                    dissect_message(tvb, pinfo, tree, offset, size, infos)
                    dissect_dropped(tvb, tree, offset + HEADER_SIZE + size, infos)
                else
                    dissect_dropped(tvb, tree, offset, infos)
                end
                offset = len
            elseif size < 0 or size > MAX_MESSAGE_SIZE then
                dissect_illegal_size(tvb, pinfo, tree, offset, size, state, src, infos)
                offset = len
            elseif left < HEADER_SIZE + size then
                return need_more(HEADER_SIZE + size - left)
            else
                dissect_message(tvb, pinfo, tree, offset, size, infos)
                offset = offset + HEADER_SIZE + size
            end
        end
    end
    return finish()
end

function nqipc.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

-- A stream on another port is taken when a segment begins with a hello of either side; any
-- version, so that a peer of another version is shown as one.
local function heuristic(tvb, pinfo, tree)
    if tvb:len() < HEADER_SIZE then return false end
    local identity = tvb:raw(0, IDENTITY_WIDTH)
    if identity ~= SERVER_FIELD and identity ~= CLIENT_FIELD then return false end
    if tvb(IDENTITY_WIDTH + VERSION_WIDTH, 4):le_int() ~= 0 then return false end
    pinfo.conversation = nqipc
    dissect(tvb, pinfo, tree)
    return true
end

local registered_port
local function register_port()
    local tcp_port = DissectorTable.get("tcp.port")
    if registered_port then tcp_port:remove(registered_port, nqipc) end
    registered_port = nqipc.prefs.port
    if registered_port ~= 0 then tcp_port:add(registered_port, nqipc) end
end

function nqipc.prefs_changed()
    if registered_port ~= nqipc.prefs.port then register_port() end
end

register_port()
nqipc:register_heuristic("tcp", heuristic)
