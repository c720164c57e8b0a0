#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <W5Core/CoordinateSystem.h>

#include <QDialog>

#include <memory>
#include <utility>

namespace Ui {
class UTMZoneSelector;
}

// Picks a UTM zone (1-60) and hemisphere, preselecting the project's; writes nothing itself.
class ZK_WIDGETS_EXPORT UTMZoneSelector : public QDialog
{
    Q_OBJECT

public:
    explicit UTMZoneSelector(QWidget* parent = nullptr);
    ~UTMZoneSelector() override;

    // Zone 0 when no zone entry is current.
    std::pair<int, zk::Hemisphere> selectedZone() const;

private:
    std::unique_ptr<Ui::UTMZoneSelector> m_ui;
};
