#pragma once

#include "support/task_probe.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tarnvale::testing {

// Drives the real window the way a person would: find by objectName, type, click.
struct Ui {
    QQuickWindow *window;

    // Repeater delegates are only in the visual tree, so walk that as well.
    static QQuickItem *find(QQuickItem *root, const QString &name) {
        if (root->objectName() == name) {
            return root;
        }
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *found = find(child, name)) {
                return found;
            }
        }
        return nullptr;
    }
    QQuickItem *item(const char *name) const {
        const QString wanted = QString::fromLatin1(name);
        if (auto *found = window->findChild<QQuickItem *>(wanted)) {
            return found;
        }
        return find(window->contentItem(), wanted);
    }
    // A named non-visual object (a view model, a popup) anywhere under the window's items.
    QObject *object(const char *name) const {
        const QString wanted = QString::fromLatin1(name);
        const std::function<QObject *(QQuickItem *)> search = [&](QQuickItem *root) -> QObject * {
            if (auto *found = root->findChild<QObject *>(wanted)) {
                return found;
            }
            for (QQuickItem *child : root->childItems()) {
                if (QObject *found = search(child)) {
                    return found;
                }
            }
            return nullptr;
        };
        return search(window->contentItem());
    }
    bool shown(const char *name) const {
        QQuickItem *found = item(name);
        return found && found->isVisible() && found->opacity() > 0;
    }
    bool waitFor(const std::function<bool()> &condition, int ms = 10000) const {
        return tarnvale::testing::spinUntil(condition, ms);
    }
    // Waits for the named item to exist (lists and popups create theirs when data arrives).
    void click(const char *name) const {
        QQuickItem *target = nullptr;
        waitFor([&] { return (target = item(name)) != nullptr; });
        clickOn(target, name);
    }
    // Scrolls the named flickable so that `target` sits near its top.
    void scrollTo(const char *flickable, QQuickItem *target) const {
        QObject *scroll = object(flickable);
        ASSERT_TRUE(scroll && target) << flickable;
        auto *content = scroll->property("contentItem").value<QQuickItem *>();
        const double maxY = std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->property("height").toDouble());
        scroll->setProperty("contentY", std::clamp(target->mapToItem(content, QPointF(0, 0)).y() - 100, 0.0, maxY));
        QTest::qWait(50);
    }
    // A named item inside `scope` (one tile among many with the same parts).
    QQuickItem *inside(QQuickItem *scope, const char *name) const {
        return scope ? find(scope, QString::fromLatin1(name)) : nullptr;
    }
    void clickOn(QQuickItem *target, const char *name) const {
        settle(target, name);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    }
    // Waits until `target` can be clicked where it ends up: visible and enabled, every stack view
    // it is in done with its page transition, every list around it at rest, every popup around
    // it open (set when its enter transition is over), its centre inside the window.
    void settle(QQuickItem *target, const char *name) const {
        ASSERT_TRUE(target) << name;
        ASSERT_TRUE(waitFor([&] { return target->isVisible() && target->isEnabled(); })) << name << " not clickable";
        const auto centreOf = [target] { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)); };
        const auto moving = [this, target]() -> QString {
            // A popup that is not around the target and is modal, or still closing, takes the
            // press (its overlay closes it) instead of the target below.
            if (const QString over = popupOver(target); !over.isEmpty()) {
                return over;
            }
            for (QQuickItem *up = target; up; up = up->parentItem()) {
                if (up->inherits("QQuickStackView") && up->property("busy").toBool()) {
                    return QStringLiteral("a page transition of ") + QString::fromLatin1(up->metaObject()->className());
                }
                // A press on a list that is still moving (returning to its bounds after its
                // content changed) only stops the movement.
                if (up->inherits("QQuickFlickable") && up->property("moving").toBool()) {
                    return QStringLiteral("a moving ") + QString::fromLatin1(up->metaObject()->className());
                }
                if (up->inherits("QQuickPopupItem") && up->parent() && !up->parent()->property("opened").toBool()) {
                    return QStringLiteral("the enter transition of ") + QString::fromLatin1(up->parent()->metaObject()->className());
                }
            }
            return {};
        };
        // Views lay out their rows when they are polished (before the next frame): polish the
        // target's ancestors first, so its position is where the next frame shows it, and take
        // that position only once a pass of the event loop leaves it unchanged.
        const auto laidOut = [target, &centreOf] {
            std::vector<QQuickItem *> chain;
            for (QQuickItem *up = target; up; up = up->parentItem()) {
                chain.push_back(up);
            }
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                (*it)->ensurePolished();
            }
            return centreOf();
        };
        ASSERT_TRUE(waitFor([&] {
            if (!moving().isEmpty()) {
                return false;
            }
            // Within a pixel counts as at rest: a row whose text width flips between two
            // layouts moves its neighbours by fractions of a pixel and never stops otherwise.
            const QPointF before = laidOut();
            QCoreApplication::processEvents();
            const QPointF after = laidOut();
            return std::abs(after.x() - before.x()) < 1.0 && std::abs(after.y() - before.y()) < 1.0 && moving().isEmpty() &&
                   QRectF(QPointF(0, 0), window->size()).contains(before);
        }))
            << name << " never came to rest in the window (still waiting for "
            << (moving().isEmpty() ? QStringLiteral("nothing") : moving()).toStdString() << "; at " << centreOf().x() << ","
            << centreOf().y() << " of " << window->width() << "x" << window->height() << ", opacity " << target->opacity()
            << ", exposed " << window->isExposed() << ")";
    }
    QString popupOver(QQuickItem *target) const {
        QQuickItem *root = window->contentItem();
        while (root->parentItem()) {
            root = root->parentItem();
        }
        // The popup the target is in, if any: popups stacked below it (the sheet a date picker
        // was opened from) do not lie over the target.
        QQuickItem *own = target;
        while (own && !own->inherits("QQuickPopupItem")) {
            own = own->parentItem();
        }
        const auto below = [own](QQuickItem *item) {
            if (!own || !item->parentItem() || item->parentItem() != own->parentItem()) {
                return false;
            }
            const QList<QQuickItem *> stack = item->parentItem()->childItems();
            return item->z() < own->z() || (item->z() == own->z() && stack.indexOf(item) < stack.indexOf(own));
        };
        const std::function<QString(QQuickItem *)> scan = [&](QQuickItem *item) -> QString {
            if (item->inherits("QQuickPopupItem") && item->isVisible()) {
                bool around = false;
                for (QQuickItem *up = target; up && !around; up = up->parentItem()) {
                    around = up == item;
                }
                QObject *popup = item->parent();
                if (!around && !below(item) && popup &&
                    (popup->property("modal").toBool() || !popup->property("opened").toBool())) {
                    return QStringLiteral("the popup ") + QString::fromLatin1(popup->metaObject()->className()) +
                           QStringLiteral(" over it");
                }
                if (!around) {
                    return {};
                }
            }
            for (QQuickItem *child : item->childItems()) {
                if (QString found = scan(child); !found.isEmpty()) {
                    return found;
                }
            }
            return {};
        };
        return scan(root);
    }
    void type(const char *name, const QString &text) const {
        QQuickItem *field = item(name);
        ASSERT_TRUE(field) << name;
        field->setProperty("text", text);
    }
};

// The notice on screen now, "" when none shows.
inline QString noticeText(const Ui &ui) {
    QQuickItem *notice = ui.item("notice");
    return notice && notice->isVisible() ? notice->property("text").toString() : QString();
}

// An item's "text", "" when there is no item.
inline QString textOf(QQuickItem *item) { return item ? item->property("text").toString() : QString(); }

} // namespace tarnvale::testing
