#pragma once
// The ROM list of the main window: its view, its pictures, the sort, the row
// count in the status bar, and the JobHost face the batch jobs use.
#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTreeView>

#include "kestrin/jobs/job_host.h"
#include "kestrin/shell/rom_list_model.h"
#include "kestrin/shell/rom_scan.h"
#include "kestrin/settings/settings.h"

class QLabel;

namespace kestrin {

class Notices;

// Puts colour in place of every key-coloured pixel (red 128, green 0, blue
// 128) and changes nothing else. A translucent colour turns the picture into
// one with an alpha channel. False when the picture has no pixels to reach.
bool replaceColors(QImage& image, const QColor& colour);

// Cuts a strip into its 16 x 16 pictures (at the strip's pixel ratio).
std::vector<QIcon> splitStrip(const QImage& strip);
// The pictures of a strip, each icon drawn for 1x, 2x and the given pixel
// ratio, with the key colour made transparent; false in `keyed` when that failed.
std::vector<QIcon> stripIcons(int stripId, qreal deviceRatio, bool& keyed);

// Qt's views have no selection mark: this one keeps the row where the
// current selection was started by a click or a key (a shift-click extends the
// selection without moving it).
class RomListView : public QTreeView {
    Q_OBJECT
public:
    explicit RomListView(QWidget* parent = nullptr);
    // Invalid when no row is marked.
    QModelIndex selectionMark() const { return mark_; }
    // Width the column's shown cells need.
    int contentWidth(int column) const { return sizeHintForColumn(column); }

signals:
    // The font or style changed, so text widths did too.
    void metricsChanged();
    // A folder was dropped on the list.
    void folderDropped(const QString& folder);
    // A patch file was dropped on a row, which is now the one selected and marked.
    void patchDropped(const QString& patch);
    // Return, or a double click on a row: open the marked row.
    void openRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QPersistentModelIndex mark_;
};

class RomList : public QObject, public JobHost {
    Q_OBJECT
public:
    RomList(Settings& settings, Notices& notices, QObject* parent = nullptr);

    // Works out the catalog cells of freshly scanned rows (the header's
    // candidate, or what the hash cache confirms; never hashing). Runs where
    // the scan runs, so on a job's worker too. Without one the cells stay blank.
    using CatalogLookup = std::function<std::vector<RowCatalog>(const std::vector<RomEntry>& rows)>;
    void setCatalogLookup(CatalogLookup lookup) { catalogLookup_ = std::move(lookup); }
    // Turns what Verify matched into cells (so a row whose hash matches nothing
    // keeps its header candidate). Without one, the matches alone make them.
    using VerifiedCells = std::function<std::vector<RowCatalog>(const std::vector<RomEntry>& rows,
                                                                const std::vector<catalog::Match>& matches)>;
    void setVerifiedCells(VerifiedCells cells) { verifiedCells_ = std::move(cells); }
    // Looks up the catalog cells of every row again (the catalogs changed).
    void refreshCatalog();
    // New catalog cells for the rows of these records (from Verify); UI thread.
    void showCatalog(const std::vector<RomEntry>& entries, const std::vector<RowCatalog>& catalog);

    // With catalogs in use, Game, Status and Save Type come right after File
    // Name and the name columns grow less, so all three show at the window's
    // first width. Only the order on screen changes: column numbers (and so
    // the hidden-column bits) stay. An order the user dragged is kept.
    void setCatalogsInUse(bool inUse);
    bool catalogsInUse() const { return catalogsInUse_; }

    // Shows or hides a column; the others keep their places.
    void setColumnShown(int column, bool shown);
    bool columnShown(int column) const;

    // Builds the view with its pictures, as a child of parent.
    RomListView* createRomListView(QWidget* parent);
    // Columns, sort reset and the first scan.
    bool setupRomList();

    // JobHost
    std::vector<RomEntry> selectedEntries() const override;
    MarkState markedEntry(RomEntry& out) const override;
    void refreshRomList() override;
    void showVerified(const std::vector<RomEntry>& rows, const std::vector<catalog::Match>& matches) override;
    void showJobSummary(const std::string& text) override;

    // Deletes every row (Close).
    void deleteAllRows();
    void selectAll();
    // A click on a column header: the same column flips the direction, another
    // one sorts ascending.
    void columnClicked(int column);
    void resetSort();
    int sortColumn() const { return sortColumn_; }
    bool sortDescending() const { return sortDescending_; }

    // Where showRomCount writes; null until the status bar exists.
    void setStatusLabel(QLabel* label);
    // "N Rom(s)"; a job's summary is dropped, as the rows it spoke of are gone.
    void showRomCount();
    const QString& statusText() const { return statusText_; }

    RomListModel& model() { return *model_; }
    RomListView* view() const { return view_; }

signals:
    // The view asked for its context menu at this global position.
    void contextMenuRequested(const QPoint& globalPos);

public:
    // Widens each column the user has not sized to what it shows in the
    // current font; never narrower than its first width.
    void fitColumns();
    void fitColumn(int column);
    bool columnSizedByUser(int column) const { return userSized_[static_cast<std::size_t>(column)]; }

private:
    void applyRows(std::vector<RomEntry> rows, std::vector<RowCatalog> catalog);
    void sortRows();
    void arrangeColumns();

    Settings& settings_;
    Notices& notices_;
    RomListModel* model_;
    QPointer<RomListView> view_;
    QPointer<QLabel> statusLabel_;
    QString statusText_;
    std::array<bool, ListColumnCount> userSized_{};
    CatalogLookup catalogLookup_;
    VerifiedCells verifiedCells_;
    bool fitting_ = false;
    bool arranging_ = false;
    bool userMoved_ = false;
    bool catalogsInUse_ = false;
    // Read by a job's worker while it rescans; changed only on the UI thread.
    std::atomic<int> sortColumn_{0};
    // Catalog columns shown, a bit each: with none shown (nor sorted by) a
    // rescan looks nothing up, and showing one looks the rows up then.
    std::atomic<unsigned> catalogColumnsShown_{(1u << ColGame) | (1u << ColStatus) | (1u << ColSaveType)};
    bool catalogWanted() const { return catalogColumnsShown_ != 0 || sortColumn_ >= RomColumnCount; }
    std::atomic<bool> sortDescending_{false};
};

} // namespace kestrin
