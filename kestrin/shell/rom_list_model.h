#pragma once
// The rows of the ROM list. Each row owns its RomEntry; every cell's text and
// picture are computed from it when the view asks, so a row costs only its record.
#include <vector>

#include <QAbstractTableModel>
#include <QIcon>

#include "kestrin/engine/rom.h"
#include "kestrin/shell/rom_scan.h"

namespace kestrin {

class RomListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit RomListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The list's pictures by their image index (0-8 flags, 9-12 byte orders,
    // 13 archive, 14 blank).
    void setImages(std::vector<QIcon> images);

    // Replaces every row at once; `catalog` holds the catalog cells beside
    // them (missing ones stay blank).
    void resetRows(std::vector<RomEntry> rows, std::vector<RowCatalog> catalog = {});
    // New catalog cells for the rows whose records equal `entries`' (after a
    // Verify); the rows, their order and the selection stay.
    void updateCatalog(const std::vector<RomEntry>& entries, const std::vector<RowCatalog>& catalog);
    // Reorders the rows; selections and marks follow their rows.
    void sortRows(int column, bool descending);

    const RomEntry& entry(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    const std::vector<RomEntry>& rows() const { return rows_; }
    const RowCatalog& catalog(int row) const { return catalog_[static_cast<std::size_t>(row)]; }

    // Whether every row leaves the column without text or picture.
    bool columnBlank(int column) const;

    // The text of one cell, as the list shows it.
    static QString cellText(const RomEntry& entry, int column);
    // The image index of one cell, or -1.
    static int cellImage(const RomEntry& entry, int column);

private:
    std::vector<RomEntry> rows_;
    std::vector<RowCatalog> catalog_; // beside rows_, always as long
    std::vector<QIcon> images_;
};

} // namespace kestrin
