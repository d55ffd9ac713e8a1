/*
 * Shifts a window's framed rectangle into an area without resizing it.
 */
#include "WindowPlace.h"

#include <algorithm>

namespace pandrel {

QRect placeWithin(const QRect &client, const QMargins &frame, const QRect &available)
{
    QRect outer = client.marginsAdded(frame);
    outer.moveRight(std::min(outer.right(), available.right()));
    outer.moveBottom(std::min(outer.bottom(), available.bottom()));
    // Left and top come last, so they win when the window is too large.
    outer.moveLeft(std::max(outer.left(), available.left()));
    outer.moveTop(std::max(outer.top(), available.top()));
    return outer.marginsRemoved(frame);
}

} // namespace pandrel
