#pragma once

#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tarnvale {

class TarnvaleApp;

// The desktop's tray icon (a status notifier item where the desktop has a watcher) and its
// menu, built from the app's TrayModel. Needs a QApplication.
class TrayIcon : public QObject {
    Q_OBJECT
public:
    explicit TrayIcon(TarnvaleApp &app, QObject *parent = nullptr);
    ~TrayIcon() override;

    [[nodiscard]] QMenu *menu() const { return m_menu.get(); }
    [[nodiscard]] QSystemTrayIcon *icon() const { return m_icon; }

private:
    void update();

    TarnvaleApp &m_app;
    std::unique_ptr<QMenu> m_menu;
    QSystemTrayIcon *m_icon;
    QAction *m_state;
    QAction *m_connect;
    QAction *m_disconnect;
};

} // namespace tarnvale
