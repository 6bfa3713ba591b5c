/*
 * Checks that updating a keyed list model leaves it with the new rows and that its change signals
 * describe the same result. A mirror copies the starting rows and then changes only when signals
 * arrive, as an attached view would. Comparing mirror and model after each update exposes a wrong
 * index or a missing signal even when the model's own rows are right.
 */
#include "core/ui/keyed_rows_model.h"

#include <QVariantMap>

#include <gtest/gtest.h>

using namespace tarnvale;

namespace {

// The tag is data outside the key, so two lists can share keys and still differ in content.
QVariantList rowsOf(const QStringList &keys, const QString &tag = {}) {
    QVariantList rows;
    for (const QString &key : keys) {
        rows.append(QVariantMap{{QStringLiteral("key"), key}, {QStringLiteral("tag"), tag}});
    }
    return rows;
}

// What a view sees: a copy kept only through the model's change signals.
struct Mirror {
    QVariantList rows;
    // The handlers capture this and have no context object, so a mirror must stay at one address
    // and outlive the model's last row change.
    explicit Mirror(KeyedRowsModel &model) : rows(model.rows()) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this, &model](const QModelIndex &, int first, int last) {
                             // Rows are inserted in ascending order, so each index is already
                             // correct when it is reached. The values are read from the model
                             // while the signal is being handled.
                             for (int at = first; at <= last; ++at) {
                                 rows.insert(at, model.data(model.index(at), Qt::UserRole));
                             }
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex &, int first, int last) { rows.remove(first, last - first + 1); });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex &, int from, int, const QModelIndex &, int to) {
                             // Qt gives the destination as it was before the row was taken out,
                             // while QList::move wants the final index. Moving row 0 of A, B, C to
                             // destination 3 therefore becomes move(0, 2) and gives B, C, A; an
                             // upward move needs no correction. The end of the moved range is
                             // ignored, so only single-row moves are followed.
                             rows.move(from, to > from ? to - 1 : to);
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this, &model](const QModelIndex &top, const QModelIndex &bottom) {
                             for (int at = top.row(); at <= bottom.row(); ++at) {
                                 rows[at] = model.data(model.index(at), Qt::UserRole);
                             }
                         });
    }
};

} // namespace

// Every change, repeated keys included, ends with the new list in the model and in what a view
// following its signals holds.
TEST(KeyedRowsModel, EndsWithTheNewListWhateverRepeats) {
    struct Row {
        const char *name;
        QStringList before;
        QStringList after;
    };
    // Repeated keys are the hard part, as a key alone does not identify one row.
    const std::vector<Row> rows = {
        {"a repeated key shrinks to one", {"K", "K"}, {"K"}},
        {"a repeated key grows", {"K"}, {"K", "K", "K"}},
        {"repeats with others around", {"A", "K", "B", "K"}, {"K", "A"}},
        {"a tail of repeats goes", {"A", "B", "B", "B"}, {"A", "B"}},
        {"reordered", {"A", "B", "C"}, {"C", "A", "B"}},
        {"everything new", {"A", "B"}, {"C"}},
        {"emptied", {"K", "K"}, {}},
        {"from nothing", {}, {"K", "A", "K"}},
    };
    for (const Row &row : rows) {
        KeyedRowsModel model;
        // The first update comes before the mirror exists, so only the second one is followed
        // through signals. The tag goes from old to new, so even a row whose key stays must be
        // refreshed.
        model.update(rowsOf(row.before, QStringLiteral("old")));
        Mirror view(model);
        EXPECT_TRUE(model.update(rowsOf(row.after, QStringLiteral("new")))) << row.name;
        EXPECT_EQ(model.rows(), rowsOf(row.after, QStringLiteral("new"))) << row.name;
        EXPECT_EQ(model.rowCount(), row.after.size()) << row.name;
        EXPECT_EQ(view.rows, model.rows()) << row.name << ": the signals tell a view the same";
    }
}

// An unchanged list changes nothing, so a view keeps its delegates.
TEST(KeyedRowsModel, AnUnchangedListSignalsNothing) {
    KeyedRowsModel model;
    model.update(rowsOf({"K", "A", "K"}));
    int changes = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++changes; });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++changes; });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, [&] { ++changes; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    // An equal list built anew must count as unchanged. The first update ran before the counters
    // were connected, so its insertions are not counted.
    EXPECT_FALSE(model.update(rowsOf({"K", "A", "K"})));
    EXPECT_EQ(changes, 0);
}
