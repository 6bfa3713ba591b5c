pragma Singleton
import QtQuick

// The one dark theme of the app: palette, font, shapes.
QtObject {
    readonly property color primary: "#2F6BFF"
    readonly property color secondary: "#5AA8FF"
    readonly property color error: "#FF5E7A"
    readonly property color surface: "#0B1328"
    readonly property color background: "#050B1A"

    readonly property color foreground: "#E8EEFF"
    readonly property color muted: "#93A1C4"
    readonly property color outline: Qt.rgba(0.58, 0.64, 0.80, 0.28)
    readonly property color card: Qt.rgba(0.043, 0.075, 0.157, 0.72)     // translucent surface
    readonly property color cardBorder: Qt.rgba(0.35, 0.66, 1.0, 0.14)
    readonly property color inputFill: Qt.rgba(0.12, 0.17, 0.30, 0.55)
    readonly property color inputBorder: Qt.rgba(0.58, 0.64, 0.80, 0.30)
    readonly property color errorContainer: Qt.rgba(1.0, 0.37, 0.48, 0.16)
    readonly property color tabBar: Qt.rgba(0.043, 0.075, 0.157, 0.86)

    readonly property string fontFamily: "Inter"
    readonly property string iconFamily: iconFont.status === FontLoader.Ready ? iconFont.name : fontFamily
    readonly property int radius: 16
    readonly property int inputRadius: 12
    readonly property int tabBarMaxWidth: 1180

    property FontLoader iconFont: FontLoader {
        source: "file:///usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"
    }
}
