// Where a window goes on a screen smaller than the one it was laid out for.
#pragma once

#include <QMargins>
#include <QRect>

namespace pandrel {

// The client geometry that puts the window, frame included, inside the available area: unchanged
// when it fits, otherwise moved up and left (or down and right, past a panel at the top or left)
// only as far as needed. A window larger than the area keeps its top left corner, and so its
// title bar and menus, inside it.
QRect placeWithin(const QRect &client, const QMargins &frame, const QRect &available);

} // namespace pandrel
