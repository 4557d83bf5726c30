/*
 * The table model behind the ROM list holds each row's RomEntry and, in a vector of the same
 * length, its RowCatalog cells, and data() works out every cell's text, font, tooltip and picture
 * only when the view asks. resetRows swaps in a whole new set of rows in one model reset.
 * updateCatalog patches catalog cells in place after a Verify. sortRows reorders both vectors
 * together through sortedRowOrder and remaps persistent indexes, so the selection and the mark
 * follow their rows.
 */
#include "kestrin/shell/rom_list_model.h"

#include <algorithm>
#include <unordered_map>

#include <QFile>
#include <QFont>

#include "common/catalog/catalog.h"
#include "kestrin/archives/archives.h"
#include "kestrin/resources/strings.h"
#include "kestrin/shell/rom_scan.h"

namespace kestrin {
namespace {

// The first archive picture; archiveKindOf(entry) is added to it to pick the picture for that kind
// of archive.
constexpr int ArchiveImage = 13;

QString bytesForDisplay(std::string_view text)
{
    // Paths stay bytes until they are shown.
    return QFile::decodeName(QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

} // namespace

RomListModel::RomListModel(QObject* parent) : QAbstractTableModel(parent) {}

int RomListModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: a valid parent is a row itself and has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int RomListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ListColumnCount; }

QString RomListModel::cellText(const RomEntry& entry, int column)
{
    // The other columns are ASCII, which decodes to itself.
    return bytesForDisplay(romCellText(entry, column));
}

bool RomListModel::columnBlank(int column) const
{
    // The archive column counts as blank only when no row is inside an archive and no row carries
    // an archive path.
    if (column == ColZipFileName)
        return std::all_of(rows_.begin(), rows_.end(),
                           [](const RomEntry& row) { return !row.inArchive && row.archivePath.empty(); });
    // With no rows, all_of is true, so the catalog columns also count as blank on an empty list.
    if (column >= RomColumnCount)
        return std::all_of(catalog_.begin(), catalog_.end(),
                           [column](const RowCatalog& cells) { return catalogCellText(cells, column).empty(); });
    return rows_.empty();
}

int RomListModel::cellImage(const RomEntry& entry, int column)
{
    switch (column) {
    case ColFileName: return byteOrderIcon(entry.byteOrder);
    case ColRegion: return regionIcon(entry.header.countryCode);
    case ColZipFileName: return entry.inArchive ? ArchiveImage + archiveKindOf(entry) : -1;
    default: return -1;
    }
}

QVariant RomListModel::data(const QModelIndex& index, int role) const
{
    // Rejects an index past the end, such as one the view asks about just after a reset.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const RomEntry& row = entry(index.row());
    const bool catalogCell = index.column() >= RomColumnCount;
    const RowCatalog& info = catalog(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // Catalog names are UTF-8, whatever the file system's names are.
        if (catalogCell) return QString::fromStdString(catalogCellText(info, index.column()));
        return cellText(row, index.column());
    case Qt::FontRole:
        // A name from the header alone is a candidate until a hash confirms it.
        if (index.column() == ColGame && !info.confirmed && !info.game.empty()) {
            QFont italic;
            italic.setItalic(true);
            return italic;
        }
        return {};
    case Qt::ToolTipRole:
        if (index.column() == ColGame && !info.confirmed && !info.game.empty())
            return info.status == catalog::statusName(catalog::DumpStatus::Unknown)
                       ? QStringLiteral("Candidate from the header; the image's hashes match no catalog entry")
                       : QStringLiteral("Candidate from the header; Verify confirms it");
        return {};
    case Qt::DecorationRole: {
        const int image = cellImage(row, index.column());
        // Before setImages has run, or for an index past the vector, the cell simply shows no
        // picture.
        if (image < 0 || static_cast<std::size_t>(image) >= images_.size()) return {};
        return images_[static_cast<std::size_t>(image)];
    }
    default:
        return {};
    }
}

QVariant RomListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= ListColumnCount) return {};
    if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
    // Indexed by column number, so the captions must stay in the order of the RomColumn and
    // CatalogColumn enums.
    static constexpr int captions[ListColumnCount] = {
        res::StrColFileName, res::StrColExt,  res::StrColByteOrder, res::StrColRegion,  res::StrColSize,
        res::StrColZipFileName, res::StrColGame, res::StrColStatus,    res::StrColSaveType};
    return QString::fromLatin1(res::loadString(captions[section]));
}

void RomListModel::setImages(std::vector<QIcon> images) { images_ = std::move(images); }

void RomListModel::resetRows(std::vector<RomEntry> rows, std::vector<RowCatalog> catalog)
{
    beginResetModel();
    rows_ = std::move(rows);
    catalog_ = std::move(catalog);
    // Pads missing catalog cells with blank ones, or drops extra ones, so catalog(row) is valid
    // for every row.
    catalog_.resize(rows_.size());
    endResetModel();
}

void RomListModel::updateCatalog(const std::vector<RomEntry>& entries, const std::vector<RowCatalog>& catalog)
{
    // A row is found by where its image lies; one pass over the rows.
    auto key = [](const RomEntry& e) { return e.archivePath + '\0' + e.path; };
    std::unordered_map<std::string, std::size_t> verified;
    // Stops at the shorter of the two vectors; for a duplicate key, emplace keeps the first entry.
    for (std::size_t i = 0; i < entries.size() && i < catalog.size(); ++i) verified.emplace(key(entries[i]), i);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        const auto it = verified.find(key(rows_[r]));
        // Skips rows that Verify did not cover, rows whose record changed since then, and cells
        // that are unchanged, so no repaint is signalled for them.
        if (it == verified.end() || !(rows_[r] == entries[it->second]) || catalog_[r] == catalog[it->second]) continue;
        catalog_[r] = catalog[it->second];
        const int row = static_cast<int>(r);
        // Only the catalog columns repaint, ColGame through ColSaveType.
        emit dataChanged(index(row, ColGame), index(row, ColSaveType));
    }
}

void RomListModel::sortRows(int column, bool descending)
{
    // With zero or one row there is nothing to move, so no layout signals are sent.
    if (rows_.size() < 2) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);

    const std::vector<int> order = sortedRowOrder(rows_, catalog_, column, descending);

    std::vector<RomEntry> sorted;
    std::vector<RowCatalog> sortedCatalog;
    sorted.reserve(rows_.size());
    sortedCatalog.reserve(rows_.size());
    // Maps each old row to its new row. For example, order {2,0,1} sends old row 2 to 0, row 0 to
    // 1 and row 1 to 2.
    std::vector<int> newRowOf(rows_.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        newRowOf[static_cast<std::size_t>(order[i])] = static_cast<int>(i);
        sorted.push_back(std::move(rows_[static_cast<std::size_t>(order[i])]));
        sortedCatalog.push_back(std::move(catalog_[static_cast<std::size_t>(order[i])]));
    }
    rows_ = std::move(sorted);
    catalog_ = std::move(sortedCatalog);

    // Runs after the move and before layoutChanged, as Qt requires, so selections and the mark
    // land on the same records in their new rows.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.push_back(this->index(newRowOf[static_cast<std::size_t>(index.row())], index.column()));
    changePersistentIndexList(before, after);

    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

} // namespace kestrin
