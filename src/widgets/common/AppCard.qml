import QtQuick
import Tarnvale

// A translucent rounded card.
Rectangle {
    radius: Theme.radius
    color: Theme.card
    border.color: Theme.cardBorder
    border.width: 1
}
