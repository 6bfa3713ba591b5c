import QtQuick
import QtQuick.Controls
import Tarnvale.App

// One navigation stack kept in step with the router: pages that stay are kept (with their
// state), pages that go are popped, new ones pushed.
StackView {
    id: root
    property int branch: 0
    property var paths: []

    function sync() {
        const pages = App.router.stack(root.branch)
        let common = 0
        while (common < paths.length && common < pages.length && paths[common] === pages[common].path)
            ++common
        if (common < depth) {
            if (common === 0)
                clear(StackView.Immediate)
            else
                pop(get(common - 1), common === pages.length ? StackView.PopTransition : StackView.Immediate)
        }
        const kept = paths.slice(0, common)
        for (let i = common; i < pages.length; ++i) {
            push(pages[i].source, pages[i].properties, depth === 0 ? StackView.Immediate : StackView.PushTransition)
            kept.push(pages[i].path)
        }
        paths = kept
    }

    Component.onCompleted: sync()
    Connections {
        target: App.router
        function onChanged() { root.sync() }
    }
}
