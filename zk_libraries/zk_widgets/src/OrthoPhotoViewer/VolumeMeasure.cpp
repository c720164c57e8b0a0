/*
 * Shows a polygon's area times a depth as a volume, and converts the measurement to and from its
 * stored record; the polygon itself is handled by the base class.
 */
#include "VolumeMeasure.h"

#include "OrthoPhotoItemSupport.h"

#include <W5Db/Items.h>

namespace OrthoPhotoGraphicsItem {

using support::log_skipped;

VolumeMeasure::VolumeMeasure(double depth, const OrthoPhotoView* view)
    : AreaMeasure(view)
    , m_depth(depth)
{
    m_type = Measure_Volume;
}

void VolumeMeasure::updateMeasureText()
{
    if (m_anchorCount < 2) {
        setText(QString());
        return;
    }
    setText(UnitsOfMeasure::instance()->format_volume_suf_localized(areaM2() * m_depth));
}

QString VolumeMeasure::invalidText() const
{
    return tr("Invalid volume");
}

Distance2D* VolumeMeasure::toDistance2D()
{
    std::pair<float, float> text;
    auto points = recordPoints(text);
    return new VolumeMeasure2D(std::move(points), text, m_depth, recordPose());
}

bool VolumeMeasure::fromDistance2D(Distance2DItem* item)
{
    // A null item and a record of another type both end as null here, so one test covers both.
    auto record = item ? dynamic_cast<const VolumeMeasure2D*>(item->distance2D()) : nullptr;
    if (!record) {
        log_skipped("volume_measure != nullptr");
        return false;
    }
    if (record->points().empty()) {
        log_skipped("points.size() > 0");
        return false;
    }
    // Reached only after the checks above, so a rejected record leaves the depth unchanged.
    m_depth = record->depth();
    placeFromRecord(item, *record);
    return rebuildPolygon(*record);
}

} // namespace OrthoPhotoGraphicsItem
