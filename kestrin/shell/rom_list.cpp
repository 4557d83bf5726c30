/*
 * Builds and drives the ROM list: a tree view with drag-and-drop and keyboard handling, plus the
 * RomList object that fills its model, sizes and orders its columns, sorts it and writes the
 * status text. RomList creates the model, then createRomListView makes the view and loads its
 * pictures, and setupRomList attaches the two and wires the header signals, so the view must exist
 * before setup. Rows arrive through refreshRomList, which scans on the caller's thread and applies
 * the result on the UI thread. Catalog cells are looked up only while a catalog column is shown.
 * Guard flags (fitting_, arranging_) keep the code's own column changes from counting as the
 * user's.
 */
#include "kestrin/shell/rom_list.h"

#include <algorithm>
#include <cmath>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QStyle>
#include <QThread>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include "common/platform/files.h"
#include "kestrin/engine/notices.h"
#include "kestrin/engine/rom.h"
#include "kestrin/patches/patch.h"
#include "kestrin/resources/commands.h"
#include "kestrin/resources/pictures.h"
#include "kestrin/shell/rom_scan.h"
#include "kestrin/shell/row_catalog.h"

namespace kestrin {

namespace {
// Indexed by column: each column's width at setup and also its floor when fitted, so fitting never
// narrows a column below these.
constexpr int FirstWidths[ListColumnCount] = {260, 60, 140, 80, 60, 260, 260, 80, 80};
// The order on screen while catalogs are in use: what the image is comes
// right after its file's name, the file's details after that.
constexpr int CatalogOrder[ListColumnCount] = {ColFileName, ColGame,    ColStatus, ColSaveType,   ColExt,
                                               ColByteOrder, ColRegion, ColSize,   ColZipFileName};
} // namespace

bool replaceColors(QImage& image, const QColor& colour)
{
    // An empty image has no pixels to key, so it reports failure and callers count the strip as
    // unkeyed.
    if (image.isNull() || image.width() <= 0 || image.height() <= 0) return false;
    // A transparent replacement needs an alpha channel; otherwise the image is brought to one of
    // the two formats the loop below knows how to walk.
    if (colour.alpha() < 255 && !image.hasAlphaChannel()) image = image.convertToFormat(QImage::Format_ARGB32);
    else if (image.format() != QImage::Format_RGB888 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB888);
    // Conversion can fail and return a null image.
    if (image.isNull()) return false;

    const QRgb replacement = colour.rgba();
    for (int y = 0; y < image.height(); ++y) {
        // RGB888 stores three bytes per pixel with no padding between them, so the key is matched
        // byte by byte against a fixed triple.
        if (image.format() == QImage::Format_RGB888) {
            uchar* px = image.scanLine(y);
            for (int x = 0; x < image.width(); ++x, px += 3) {
                if (px[0] == 128 && px[1] == 0 && px[2] == 128) {
                    px[0] = static_cast<uchar>(qRed(replacement));
                    px[1] = static_cast<uchar>(qGreen(replacement));
                    px[2] = static_cast<uchar>(qBlue(replacement));
                }
            }
        } else {
            // ARGB32 holds one QRgb per pixel, so a whole pixel compares against the key colour at
            // once.
            auto* px = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                if (px[x] == res::KeyColour) px[x] = replacement;
        }
    }
    return true;
}

namespace {

std::vector<QPixmap> stripPixmaps(const QImage& strip)
{
    std::vector<QPixmap> pictures;
    // For instance, with a side of 32 device pixels, a 100-pixel-wide strip yields three pictures
    // and its last 4 columns are dropped; a zero side yields none.
    const int side = qRound(res::PictureSize * strip.devicePixelRatio());
    for (int left = 0; side > 0 && left + side <= strip.width(); left += side) {
        QPixmap picture = QPixmap::fromImage(strip.copy(left, 0, side, side));
        // The copy keeps the strip's ratio so it draws at logical size.
        picture.setDevicePixelRatio(strip.devicePixelRatio());
        pictures.push_back(picture);
    }
    return pictures;
}

} // namespace

std::vector<QIcon> splitStrip(const QImage& strip)
{
    std::vector<QIcon> icons;
    for (const QPixmap& picture : stripPixmaps(strip)) icons.emplace_back(picture);
    return icons;
}

std::vector<QIcon> stripIcons(int stripId, qreal deviceRatio, bool& keyed)
{
    keyed = true;
    std::vector<int> scales = {1, 2};
    // A ratio of 2.5 rounds up to 3 and adds a third scale; ratios up to 2 use only 1 and 2.
    if (const int own = int(std::ceil(deviceRatio)); own > 2) scales.push_back(own);
    std::vector<QIcon> icons;
    for (int scale : scales) {
        QImage strip = res::loadPicture(stripId, scale);
        // replaceColors comes first so it runs for every scale; keyed stays true only if every
        // scale was keyed.
        keyed = replaceColors(strip, Qt::transparent) && keyed;
        const std::vector<QPixmap> pictures = stripPixmaps(strip);
        // Grows to the longest strip, so icon i collects picture i from every scale that has one.
        icons.resize(std::max(icons.size(), pictures.size()));
        for (std::size_t i = 0; i < pictures.size(); ++i) icons[i].addPixmap(pictures[i]);
    }
    return icons;
}

RomListView::RomListView(QWidget* parent) : QTreeView(parent)
{
    // A double click on blank space below the rows opens nothing.
    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) emit openRequested();
    });
}

void RomListView::mousePressEvent(QMouseEvent* event)
{
    // Taken before the base handler, which changes the selection the check below reads.
    const QModelIndex hit = indexAt(event->position().toPoint());
    // A right click on a row that is already selected keeps the selection, and
    // so the row it started from, for the context menu's commands.
    const bool keepsSelection = event->button() == Qt::RightButton && hit.isValid() && selectionModel() &&
                                selectionModel()->isRowSelected(hit.row(), hit.parent());
    QTreeView::mousePressEvent(event);
    // Shift-clicks extend from the existing mark, so only other clicks move it, always to column 0
    // of the hit row.
    if (hit.isValid() && !keepsSelection && !(event->modifiers() & Qt::ShiftModifier))
        mark_ = hit.siblingAtColumn(0);
}

void RomListView::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The keypad bit is masked off so the keypad's Enter counts as plain Enter; Enter with any
    // other modifier goes to the base handler.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (currentIndex().isValid()) emit openRequested();
        // Accepted even with no current row, so the base handler never sees a plain Enter.
        event->accept();
        return;
    }
    const QModelIndex before = currentIndex();
    QTreeView::keyPressEvent(event);
    const QModelIndex after = currentIndex();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    // A Shift move extends the selection from the mark, which therefore stays.
    if (!after.isValid() || (modifiers & Qt::ShiftModifier)) return;
    // A move with Ctrl held shifts only the focus, not the selection, so the
    // mark stays; Space selects at the focus and so starts there.
    const bool moved = after.row() != before.row() && !(modifiers & Qt::ControlModifier);
    if (moved || event->key() == Qt::Key_Space) mark_ = after.siblingAtColumn(0);
}

void RomListView::changeEvent(QEvent* event)
{
    QTreeView::changeEvent(event);
    // setupRomList connects this signal to fitColumns, so font or style changes refit the columns.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) emit metricsChanged();
}

namespace {

// The one local folder of a drop, or nothing.
QString droppedFolder(const QMimeData* data)
{
    // Drops of several items, or of a non-local URL, are refused.
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().front().isLocalFile()) return {};
    const QString path = data->urls().front().toLocalFile();
    return QFileInfo(path).isDir() ? path : QString();
}

// The one local file of a drop when it is a patch by its content, or nothing.
QString droppedPatch(const QMimeData* data)
{
    if (!data || !data->hasUrls() || data->urls().size() != 1 || !data->urls().front().isLocalFile()) return {};
    const QString path = data->urls().front().toLocalFile();
    if (!QFileInfo(path).isFile()) return {};
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK keeps the open from waiting, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    platform::files::Fd fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    std::uint8_t first[8] = {};
    const ssize_t n = fd ? ::read(fd.get(), first, sizeof first) : -1;
    // Only the first eight bytes are read; an empty file or a failed open or read yields no patch.
    return n > 0 && patches::detectFormat(first, std::size_t(n)) ? path : QString();
}

} // namespace

void RomListView::dragEnterEvent(QDragEnterEvent* event)
{
    // Either kind is accepted on entry wherever it is; dragMoveEvent then checks position as the
    // pointer moves.
    if (droppedFolder(event->mimeData()).isEmpty() && droppedPatch(event->mimeData()).isEmpty())
        return event->ignore();
    event->acceptProposedAction();
}

void RomListView::dragMoveEvent(QDragMoveEvent* event)
{
    // A patch goes onto a row; a folder anywhere.
    const bool onRow = indexAt(event->position().toPoint()).isValid();
    // A patch over blank space is refused, a folder is accepted anywhere.
    if (droppedFolder(event->mimeData()).isEmpty() && (!onRow || droppedPatch(event->mimeData()).isEmpty()))
        return event->ignore();
    event->acceptProposedAction();
}

void RomListView::dropEvent(QDropEvent* event)
{
    // A folder is checked first, so it wins wherever it is dropped.
    if (const QString folder = droppedFolder(event->mimeData()); !folder.isEmpty()) {
        event->acceptProposedAction();
        emit folderDropped(folder);
        return;
    }
    const QModelIndex row = indexAt(event->position().toPoint());
    const QString patch = droppedPatch(event->mimeData());
    if (!row.isValid() || patch.isEmpty()) return event->ignore();
    event->acceptProposedAction();
    // The target row becomes the only selection, the current row and the mark, so commands that
    // read the marked entry act on it.
    selectionModel()->select(row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    setCurrentIndex(row);
    mark_ = row.siblingAtColumn(0);
    emit patchDropped(patch);
}

// The model is parented to this object and lives as long as it does.
RomList::RomList(Settings& settings, Notices& notices, QObject* parent)
    : QObject(parent), settings_(settings), notices_(notices), model_(new RomListModel(this))
{
}

RomListView* RomList::createRomListView(QWidget* parent)
{
    auto* view = new RomListView(parent);
    view->setObjectName(QString::number(res::IdRomList));
    view->setAccessibleName(QStringLiteral("Rom List"));
    view->setRootIsDecorated(false);
    view->setItemsExpandable(false);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setIconSize(QSize(res::PictureSize, res::PictureSize));
    view->setContextMenuPolicy(Qt::CustomContextMenu);
    view->setAcceptDrops(true);
    view->setDragDropMode(QAbstractItemView::DropOnly);
    view->header()->setSectionsMovable(true);
    view->header()->setSectionsClickable(true);
    view->header()->setStretchLastSection(false);
    view->header()->setSortIndicatorShown(true);
    // Only the rows have the context menu; the header keeps right clicks to itself.
    view->header()->setContextMenuPolicy(Qt::PreventContextMenu);

    // The key colour becomes transparent so the pictures sit cleanly on
    // selected rows as well as on the plain background.
    std::vector<QIcon> images;
    // The three strips' icons go into one vector in this order before being handed to the model.
    for (int strip : {res::BmpFlags, res::BmpByteOrders, res::BmpArchive}) {
        bool keyed = false;
        for (QIcon& icon : stripIcons(strip, view->devicePixelRatioF(), keyed)) images.push_back(std::move(icon));
        // One notice for each strip whose key colour could not be replaced.
        if (!keyed) notices_.notify({"Unable to load toolbar bitmap: Replace Colors", "Error", NoticeIcon::None});
    }
    model_->setImages(std::move(images));

    // The position is relative to the viewport, so it is mapped to global coordinates for the
    // menu.
    connect(view, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { emit contextMenuRequested(view_->viewport()->mapToGlobal(pos)); });
    // Stored after connecting; the lambda reads view_ only when a menu is requested.
    view_ = view;
    return view;
}

bool RomList::setupRomList()
{
    // The model starts empty before the view is attached.
    model_->resetRows({}, {});
    view_->setModel(model_);
    {
        // fitting_ stays true for the block, so the resizes these widths cause are not marked as
        // the user's.
        QScopedValueRollback<bool> fitting(fitting_, true);
        for (int column = 0; column < ListColumnCount; ++column) view_->setColumnWidth(column, FirstWidths[column]);
    }
    connect(view_->header(), &QHeaderView::sectionClicked, this, &RomList::columnClicked);
    // A width the user drags stays for the session; the others follow the contents.
    connect(view_->header(), &QHeaderView::sectionResized, this, [this](int column, int, int) {
        // Any resize outside a fit is the user's, and that column is never refitted afterwards.
        if (!fitting_ && column >= 0 && column < ListColumnCount) userSized_[static_cast<std::size_t>(column)] = true;
    });
    connect(view_->header(), &QHeaderView::sectionMoved, this, [this] {
        // A move outside arrangeColumns stops automatic ordering for the session.
        if (!arranging_) userMoved_ = true;
    });
    connect(view_, &RomListView::metricsChanged, this, &RomList::fitColumns);
    // Columns are ordered and the sort reset before the first scan, which then sorts and fits the
    // rows.
    arrangeColumns();
    resetSort();
    refreshRomList();
    // Always true.
    return true;
}

std::vector<RomEntry> RomList::selectedEntries() const
{
    std::vector<RomEntry> out;
    if (!view_ || !view_->selectionModel()) return out;
    QModelIndexList rows = view_->selectionModel()->selectedRows();
    // selectedRows follows the order rows were selected in; sorting restores list order.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const QModelIndex& index : rows) out.push_back(model_->entry(index.row()));
    return out;
}

JobHost::MarkState RomList::markedEntry(RomEntry& out) const
{
    if (!view_) return MarkState::None;
    const QModelIndex mark = view_->selectionMark();
    if (!mark.isValid()) return MarkState::None;
    // A mark past the last row cannot be read.
    if (mark.row() >= model_->rowCount()) return MarkState::Unreadable;
    // A mark on a row that is no longer selected is reported apart from no mark at all.
    if (!view_->selectionModel() || !view_->selectionModel()->isRowSelected(mark.row(), {}))
        return MarkState::NotSelected;
    out = model_->entry(mark.row());
    return MarkState::Ok;
}

void RomList::refreshRomList()
{
    // The scan and the catalog lookup run on the calling thread; only applying the rows moves to
    // the UI thread.
    std::vector<RomEntry> rows = scanRomsDir(settings_, notices_);
    std::vector<RowCatalog> catalog;
    if (catalogLookup_ && catalogWanted()) catalog = catalogLookup_(rows);
    if (QThread::currentThread() == thread()) {
        applyRows(std::move(rows), std::move(catalog));
        return;
    }
    // From a job's worker: the rows change hands on the UI thread, which sits
    // in the job dialog's loop and so can answer.
    QMetaObject::invokeMethod(
        this, [this, &rows, &catalog] { applyRows(std::move(rows), std::move(catalog)); },
        Qt::BlockingQueuedConnection);
}

void RomList::refreshCatalog()
{
    // Also skipped with no lookup set.
    if (!catalogLookup_ || !catalogWanted()) return; // looked up when a column is shown
    // A copy, so the cells are computed against a fixed set of rows.
    const std::vector<RomEntry> rows = model_->rows();
    showCatalog(rows, catalogLookup_(rows));
}

void RomList::showVerified(const std::vector<RomEntry>& rows, const std::vector<catalog::Match>& matches)
{
    // A verifiedCells_ hook, when set, builds the cells; otherwise each match becomes one cell in
    // the same order.
    if (verifiedCells_) return showCatalog(rows, verifiedCells_(rows, matches));
    std::vector<RowCatalog> cells;
    cells.reserve(matches.size());
    for (const catalog::Match& match : matches) cells.push_back(rowCatalogOf(match));
    showCatalog(rows, cells);
}

void RomList::showCatalog(const std::vector<RomEntry>& entries, const std::vector<RowCatalog>& catalog)
{
    model_->updateCatalog(entries, catalog);
    fitColumns();
}

void RomList::showJobSummary(const std::string& text)
{
    statusText_ = QStringLiteral("%1 Rom(s) | %2").arg(model_->rowCount()).arg(QString::fromStdString(text));
    if (statusLabel_) statusLabel_->setText(statusText_);
}

void RomList::setCatalogsInUse(bool inUse)
{
    // No change means no reordering and no refit.
    if (inUse == catalogsInUse_) return;
    catalogsInUse_ = inUse;
    arrangeColumns();
    fitColumns();
}

void RomList::arrangeColumns()
{
    // Once the user has moved a column, the order is left alone.
    if (!view_ || !view_->model() || userMoved_) return;
    QScopedValueRollback<bool> arranging(arranging_, true);
    QHeaderView* header = view_->header();
    for (int place = 0; place < ListColumnCount; ++place) {
        const int column = catalogsInUse_ ? CatalogOrder[place] : place;
        // Places are filled left to right, so each move leaves the places already set unchanged;
        // with catalogs in use, place 1 receives ColGame.
        if (header->visualIndex(column) != place) header->moveSection(header->visualIndex(column), place);
    }
}

void RomList::setColumnShown(int column, bool shown)
{
    if (!view_ || column < 0 || column >= ListColumnCount) return;
    const bool wasHidden = view_->isColumnHidden(column);
    const bool looked = catalogWanted();
    // Only catalog columns are tracked, as one bit each at their column number.
    if (column >= RomColumnCount) {
        if (shown)
            catalogColumnsShown_ |= 1u << column;
        else
            catalogColumnsShown_ &= ~(1u << column);
    }
    // Turning on the first catalog column triggers a lookup, since none ran while none was wanted.
    if (shown && !looked && catalogWanted()) refreshCatalog();
    view_->setColumnHidden(column, !shown);
    if (shown && wasHidden) fitColumn(column); // not measured while hidden
}

bool RomList::columnShown(int column) const { return view_ && !view_->isColumnHidden(column); }

// The rows arrive already paired with their catalog cells; the count, sort and widths follow the
// new rows.
void RomList::applyRows(std::vector<RomEntry> rows, std::vector<RowCatalog> catalog)
{
    model_->resetRows(std::move(rows), std::move(catalog));
    showRomCount();
    sortRows();
    fitColumns();
}

void RomList::fitColumns()
{
    for (int column = 0; column < ListColumnCount; ++column) fitColumn(column);
}

void RomList::fitColumn(int column)
{
    // A column the user sized keeps that width.
    if (!view_ || !view_->model() || userSized_[static_cast<std::size_t>(column)]) return;
    // Measuring a column asks the style about a thousand cells: a hidden one
    // is fitted when it is shown again, a blank one takes its header's width.
    if (view_->isColumnHidden(column)) return;
    const QFontMetrics metrics = view_->fontMetrics();
    // Text, picture and the style's margins around each, as the view draws a cell.
    const int margin = view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view_) + 1;
    auto cellWidth = [&](const std::string& text) {
        return metrics.horizontalAdvance(QString::fromStdString(text)) + view_->iconSize().width() + 4 * margin;
    };
    int width = view_->header()->sectionSizeHint(column);
    // A blank column keeps its header's width.
    if (!model_->columnBlank(column)) width = std::max(width, view_->contentWidth(column));
    // Region and byte order come from small fixed sets: fit the widest, so the
    // column does not jump when a row with a longer name arrives.
    if (column == ColRegion)
        for (int code = 0; code < 256; ++code) width = std::max(width, cellWidth(regionName(std::uint8_t(code))));
    // Zero is measured too, besides the four named orders.
    if (column == ColByteOrder) {
        width = std::max(width, cellWidth(byteOrderName(0)));
        for (std::uint32_t order : {BigEndian, Byteswapped, LittleEndian, Wordswapped})
            width = std::max(width, cellWidth(byteOrderName(order)));
    }
    // So are the catalog's verdicts and save types.
    if (column == ColStatus)
        for (int status = 0; status <= int(catalog::DumpStatus::NotChecked); ++status)
            width = std::max(width, cellWidth(std::string(catalog::statusName(catalog::DumpStatus(status)))));
    if (column == ColSaveType)
        for (int type = 0; type <= int(catalog::SaveType::FlashRam); ++type)
            width = std::max(width, cellWidth(std::string(catalog::saveTypeName(catalog::SaveType(type)))));
    // Long names may still be cut rather than push the other columns away.
    // Beside the catalog's columns the two names share the first width with
    // them; elsewhere a long name may take twice its first width.
    if (column == ColFileName || column == ColZipFileName || column == ColGame)
        width = std::min(width, catalogsInUse_ && column != ColZipFileName ? FirstWidths[column] * 5 / 4
                                                                           : 2 * FirstWidths[column]);
    QScopedValueRollback<bool> fitting(fitting_, true);
    // The first width is the floor, so a cap never takes a column below it.
    view_->setColumnWidth(column, std::max(width, FirstWidths[column]));
}

void RomList::deleteAllRows()
{
    // Unlike refreshRomList, the sort is left as it is.
    model_->resetRows({}, {});
    showRomCount();
}

void RomList::selectAll()
{
    if (view_) view_->selectAll();
}

void RomList::columnClicked(int column)
{
    // Clicking the sorted column again reverses it; a new column starts ascending.
    sortDescending_ = column == sortColumn_ ? !sortDescending_ : false;
    sortColumn_ = column;
    sortRows();
}

void RomList::resetSort()
{
    // Back to the first column, ascending, with the header's indicator to match.
    sortColumn_ = 0;
    sortDescending_ = false;
    if (view_) view_->header()->setSortIndicator(0, Qt::AscendingOrder);
}

void RomList::sortRows()
{
    // The header indicator is set after the model sorts, so both show the same column and
    // direction.
    model_->sortRows(sortColumn_, sortDescending_);
    if (view_)
        view_->header()->setSortIndicator(sortColumn_, sortDescending_ ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void RomList::setStatusLabel(QLabel* label)
{
    statusLabel_ = label;
    // A label attached late shows the last text at once.
    if (statusLabel_) statusLabel_->setText(statusText_);
}

void RomList::showRomCount()
{
    statusText_ = QStringLiteral("%1 Rom(s)").arg(model_->rowCount());
    if (statusLabel_) statusLabel_->setText(statusText_);
}

} // namespace kestrin
