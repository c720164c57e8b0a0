/*
 * Implements the tree items that wrap project objects such as clouds, meshes, cameras, shapes and
 * 2D measures. Each item reaches its object through a checked cast that gives null on a mismatch,
 * and passes itself to a visitor through accept(). Display settings live in the item: setters
 * notify the tree, while writeNode() and parseNode() store and restore them, each calling its base
 * class first so that one XML element gathers the attributes of the whole inheritance chain.
 * Drawing code gets its materials here, some made anew on each call and some built on first use
 * and kept.
 */
#include <W5Db/ItemVisitor.h>
#include <W5Db/Items.h>
#include <W5Db/Techniques.h>

#include <W5Core/Camera.h>
#include <W5Core/Color.h>
#include <W5Core/Distance2D.h>
#include <W5Core/Entity.h>
#include <W5Core/AmbrelSurvey.h>
#include <W5Core/Flythrough.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/Orthophoto.h>
#include <W5Core/Model.h>
#include <W5Core/LayerNames.h>
#include <W5Core/PointCloud.h>
#include <W5Core/PolyLine.h>
#include <W5Core/Shapes.h>
#include <W5Core/TriangleMeshes.h>
#include <W5Core/UCS.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QThread>

#include "DbLog.h"

#include <algorithm>
#include <cmath>

namespace {

// Styles exist only with a QApplication. Under a QCoreApplication or QGuiApplication the result is
// an empty icon, so items can also be used without widgets.
QIcon standardIcon(QStyle::StandardPixmap pixmap)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return {};
    return QApplication::style()->standardIcon(pixmap);
}

// Only the exact text "1" reads as true, which is what the writeNode() methods store. Any other
// text, "true" included, reads as false, and the fallback serves only for a missing attribute.
bool boolAttribute(const QDomElement& element, const QString& name, bool fallback)
{
    if (!element.hasAttribute(name))
        return fallback;
    return element.attribute(name) == QLatin1String("1");
}

double finiteAttribute(const QDomElement& element, const QString& name, double fallback)
{
    bool ok = false;
    const double v = element.attribute(name).toDouble(&ok);
    return ok && std::isfinite(v) ? v : fallback;
}

// Missing, non-numeric and out-of-range text all give the fallback. Callers still have to clamp
// the result to their own range.
int intAttribute(const QDomElement& element, const QString& name, int fallback)
{
    bool ok = false;
    const int value = element.attribute(name).toInt(&ok);
    return ok ? value : fallback;
}

} // namespace

// Groups

GroupItem::GroupItem(const QString& name, TreeItem* parent)
    : TreeItem(nullptr, parent)
{
    // No object stands behind a group made from a name, so the name is kept on the item itself.
    setObjectName(name);
}

GroupItem::GroupItem(QObject* object, TreeItem* parent)
    : TreeItem(object, parent)
{ }

// The type of "this" selects the visit() overload, which is why each item class repeats this
// one-line body. A class that only inherited accept() would be visited as its base class.
void GroupItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon GroupItem::icon() const
{
    return standardIcon(QStyle::SP_DirIcon);
}

AmbrelSurveyTag_GroupItem::AmbrelSurveyTag_GroupItem(QObject* object, TreeItem* parent)
    : GroupItem(object, parent)
{ }

// ItemVisitor.cpp has no overload for this class, so the call converts to the nearest base and
// arrives at visit(GroupItem*). PointShapes_GroupItem works the same way.
void AmbrelSurveyTag_GroupItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

PointShapes_GroupItem::PointShapes_GroupItem(QObject* object, TreeItem* parent)
    : GroupItem(object, parent)
{ }

void PointShapes_GroupItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

// Drawables and entities

DrawableItem::DrawableItem(QObject* object, TreeItem* parent)
    : TreeItem(object, parent)
    , m_colorID(W5Color::randomColor())
{ }

void DrawableItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

// Returns early when nothing changes, so that setting the same value again causes no notification.
// Several other setters below follow the same pattern.
void DrawableItem::setDrawAnnotation(bool draw)
{
    if (draw == m_drawAnnotation)
        return;
    m_drawAnnotation = draw;
    notifyDataChanged({});
}

void DrawableItem::setColorID(const QColor& color)
{
    if (color == m_colorID)
        return;
    m_colorID = color;
    notifyDataChanged({});
}

// Derived classes add their attributes to this same element, so a name must be unique along one
// inheritance chain. Sibling classes may share one, as the cloud and mesh items do with
// "drawNormals".
void DrawableItem::writeNode(QDomElement& properties) const
{
    TreeItem::writeNode(properties);
    properties.setAttribute(QStringLiteral("drawAnnotation"), m_drawAnnotation ? 1 : 0);
    // HexArgb keeps the alpha channel, in the form "#80ff0000" for a half-transparent red. QColor
    // reads that form back in parseNode().
    properties.setAttribute(QStringLiteral("colorID"), m_colorID.name(QColor::HexArgb));
}

// Sets the fields directly, without notifyDataChanged(). An attribute that is absent leaves the
// current value, so elements that lack a setting still load.
void DrawableItem::parseNode(const QDomElement& properties)
{
    TreeItem::parseNode(properties);
    m_drawAnnotation = boolAttribute(properties, QStringLiteral("drawAnnotation"), m_drawAnnotation);
    // A missing or unreadable colour gives an invalid QColor, and the item then keeps the random
    // colour from its constructor or whatever was set since.
    const QColor color(properties.attribute(QStringLiteral("colorID")));
    if (color.isValid())
        m_colorID = color;
}

EntityItem::EntityItem(QObject* object, TreeItem* parent)
    : DrawableItem(object, parent)
{ }

void EntityItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

// Null when the item has no object or when the object is of another class. The other typed getters
// in this file work alike, so callers must test the result.
W5Entity* EntityItem::getEntity() const
{
    return qobject_cast<W5Entity*>(getObject());
}

// The box is in the entity's local coordinates, unlike the global one that spritePosition() uses.
// Without an entity the result is a default Eigen box, which is empty; test isEmpty() before using
// its corners.
Eigen::AlignedBox3d EntityItem::getBoundingBox() const
{
    if (const W5Entity* entity = getEntity())
        return entity->getLocalBoundingBox();
    return {};
}

void EntityItem::setDrawCoordinateFrame(bool draw)
{
    if (draw == m_drawCoordinateFrame)
        return;
    m_drawCoordinateFrame = draw;
    notifyDataChanged({});
}

void EntityItem::writeNode(QDomElement& properties) const
{
    DrawableItem::writeNode(properties);
    properties.setAttribute(QStringLiteral("drawCoordinateFrame"), m_drawCoordinateFrame ? 1 : 0);
}

void EntityItem::parseNode(const QDomElement& properties)
{
    DrawableItem::parseNode(properties);
    m_drawCoordinateFrame
        = boolAttribute(properties, QStringLiteral("drawCoordinateFrame"), m_drawCoordinateFrame);
}

IndexedMeshItem::IndexedMeshItem(QObject* object, TreeItem* parent)
    : TreeItem(nullptr, parent)
    , m_mesh(qobject_cast<IndexedMesh*>(object))
{
    // The base class was given a null object, so the mesh's name has to be copied to the item by
    // hand. Typed getters based on getObject() do not find the mesh; getIndexedMesh() does.
    if (m_mesh)
        setObjectName(m_mesh->objectName());
}

IndexedMesh* IndexedMeshItem::getIndexedMesh() const
{
    return m_mesh.data();
}

// Gives 0 when there is no mesh, which includes an item that was constructed from an object of
// another class.
std::uint32_t IndexedMeshItem::getNumTriangles() const
{
    return m_mesh ? m_mesh->getNumTriangles() : 0;
}

void IndexedMeshItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon IndexedMeshItem::icon() const
{
    return standardIcon(QStyle::SP_FileIcon);
}

// Models

ModelItem::ModelItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

void ModelItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon ModelItem::icon() const
{
    return standardIcon(QStyle::SP_DriveHDIcon);
}

Model* ModelItem::getModel() const
{
    return qobject_cast<Model*>(getObject());
}

// Needs all three: a model, the Loaded status and a full check mark. A partially checked item does
// not count.
bool ModelItem::isLoadedAndChecked() const
{
    const Model* model = getModel();
    return model && model->getStatus() == Model::Loaded && checkState() == Qt::Checked;
}

void ModelItem::setPointSize(int size)
{
    // Clamped before the comparison, so a request for 25 on an item already at 10 changes nothing
    // and sends no notification.
    size = std::clamp(size, 1, 10);
    if (size == m_pointSize)
        return;
    m_pointSize = size;
    notifyDataChanged({});
}

// Loads the model and brings the item up to date with it. Returns false when there is no model,
// when a file known to be missing is still absent, or when the model itself reports failure.
bool ModelItem::load()
{
    Model* model = getModel();
    if (!model)
        return false;
    // The disk is checked only for an item already marked as missing. Once the file is back, the
    // mark is cleared below and loading goes ahead; otherwise the user is told and the model is
    // left untouched.
    if (m_fileMissing && !QFileInfo::exists(model->getFilePath())) {
        W5DB_WARN(QCoreApplication::translate("ModelItem", "Cannot load \"%1\": the file %2 is missing.")
                      .arg(name(), model->getFilePath()));
        return false;
    }
    m_fileMissing = false;
    const bool loaded = model->load();
    // Both marks are set whether or not loading succeeded, as a failed attempt may also have
    // changed the model's contents.
    set_dirty_geometry(true);
    set_dirty_attributes(true);
    updateProperties();
    return loaded;
}

// Can be called from a thread other than the item's own. In that case the rendering resources are
// cleared later, when the item's thread handles the queued call, so they may still exist when this
// method returns.
void ModelItem::unload()
{
    if (Model* model = getModel()) {
        model->unload();
        // The resources hold GL objects: they are cleared on the GUI thread.
        if (thread() == QThread::currentThread())
            clear_rendering_resources();
        else
            QMetaObject::invokeMethod(this, [this] { clear_rendering_resources(); }, Qt::QueuedConnection);
        updateProperties();
    }
}

// True also means that there was nothing to write: no model, no changes, or a model whose file is
// marked as missing. Only a failed write gives false.
bool ModelItem::save()
{
    Model* model = getModel();
    if (!model || m_fileMissing || !model->isModified())
        return true;
    return model->save(false);
}

void ModelItem::writeNode(QDomElement& properties) const
{
    EntityItem::writeNode(properties);
    properties.setAttribute(QStringLiteral("pointSize"), m_pointSize);
}

void ModelItem::parseNode(const QDomElement& properties)
{
    EntityItem::parseNode(properties);
    // Clamped to the same range as in setPointSize(), since the file may hold anything: a stored 0
    // becomes 1 and a stored 50 becomes 10.
    m_pointSize = std::clamp(intAttribute(properties, QStringLiteral("pointSize"), m_pointSize), 1, 10);
}

UnstructuredPointCloudItem::UnstructuredPointCloudItem(UnstructuredPointCloud* cloud, TreeItem* parent)
    : ModelItem(cloud, parent)
{ }

UnstructuredPointCloudItem::UnstructuredPointCloudItem(QObject* object, TreeItem* parent)
    : ModelItem(object, parent)
{ }

void UnstructuredPointCloudItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

UnstructuredPointCloud* UnstructuredPointCloudItem::getUpc() const
{
    return qobject_cast<UnstructuredPointCloud*>(getObject());
}

// Values below 1 become 1, so code that uses the setting as a step or a divisor never meets zero
// or a negative number.
void UnstructuredPointCloudItem::setSubsampling(int subsampling)
{
    subsampling = std::max(1, subsampling);
    if (subsampling == m_subsampling)
        return;
    m_subsampling = subsampling;
    notifyDataChanged({});
}

// Every negative index becomes -1, meaning that no colour layer is chosen. There is no upper check
// here, because the number of layers depends on the cloud; getCurrentColorType() tests that at the
// time of use.
void UnstructuredPointCloudItem::setCurrentColor(int index)
{
    if (index < -1)
        index = -1;
    if (index == m_currentColor)
        return;
    m_currentColor = index;
    notifyDataChanged({});
}

// Checks the index against the layers the cloud has now. An index restored from a project or left
// over from other contents may be too high, and then gives null just as -1 does.
ColorType* UnstructuredPointCloudItem::getCurrentColorType() const
{
    const UnstructuredPointCloud* cloud = getUpc();
    if (!cloud || m_currentColor < 0 || m_currentColor >= cloud->getNumColors())
        return nullptr;
    return cloud->getColor(m_currentColor);
}

// Picks the layer to show first: the first 8-bit, three-channel layer, else the first
// single-channel one, else -1. Inclination and radius layers are passed over. With the layers
// inclination, one scalar and 8-bit RGB the answer is 2; without the RGB layer it is 1.
int UnstructuredPointCloudItem::defaultColorLayer(const UnstructuredPointCloud* cloud)
{
    if (!cloud)
        return -1;
    int scalar = -1;
    for (int i = 0; i < cloud->getNumColors(); ++i) {
        const ColorType* layer = cloud->getColor(i);
        if (!layer || layer->getColorName() == layername::INCLINATION || layer->getColorName() == layername::RADIUS)
            continue;
        if (layer->getNumChannels() == 3 && layer->getElementType() == ColorType::UInt8)
            return i;
        // Only remembered, not returned, because a colour layer further on still takes precedence.
        // The test for a negative value keeps the first match.
        if (scalar < 0 && layer->getNumChannels() == 1)
            scalar = i;
    }
    return scalar;
}

// Sets both fields before a single notification, so listeners do not see the new mode paired with
// the old one. It notifies even if neither value changed.
void UnstructuredPointCloudItem::set_splat_rendering_enabled(bool enabled, bool ortho)
{
    m_splats = enabled;
    m_splatsOrtho = ortho;
    notifyDataChanged({});
}

void UnstructuredPointCloudItem::set_splat_rendering_ortho_mode(bool ortho)
{
    m_splatsOrtho = ortho;
    notifyDataChanged({});
}

void UnstructuredPointCloudItem::set_draw_normals(bool draw)
{
    m_drawNormals = draw;
    notifyDataChanged({});
}

void UnstructuredPointCloudItem::set_hide_backfacing_points(bool hide)
{
    m_hideBackfacing = hide;
    notifyDataChanged({});
}

void UnstructuredPointCloudItem::writeNode(QDomElement& properties) const
{
    ModelItem::writeNode(properties);
    properties.setAttribute(QStringLiteral("currentColor"), m_currentColor);
    properties.setAttribute(QStringLiteral("subsampling"), m_subsampling);
    properties.setAttribute(QStringLiteral("splats"), m_splats ? 1 : 0);
    properties.setAttribute(QStringLiteral("splatsOrtho"), m_splatsOrtho ? 1 : 0);
    properties.setAttribute(QStringLiteral("drawNormals"), m_drawNormals ? 1 : 0);
    properties.setAttribute(QStringLiteral("hideBackfacing"), m_hideBackfacing ? 1 : 0);
}

void UnstructuredPointCloudItem::parseNode(const QDomElement& properties)
{
    ModelItem::parseNode(properties);
    // Applies the same lower limits as the setters, -1 here and 1 for the subsampling. A layer
    // index too high for the cloud is kept and handled by getCurrentColorType().
    m_currentColor = std::max(-1, intAttribute(properties, QStringLiteral("currentColor"), m_currentColor));
    m_subsampling = std::max(1, intAttribute(properties, QStringLiteral("subsampling"), m_subsampling));
    m_splats = boolAttribute(properties, QStringLiteral("splats"), m_splats);
    m_splatsOrtho = boolAttribute(properties, QStringLiteral("splatsOrtho"), m_splatsOrtho);
    m_drawNormals = boolAttribute(properties, QStringLiteral("drawNormals"), m_drawNormals);
    m_hideBackfacing = boolAttribute(properties, QStringLiteral("hideBackfacing"), m_hideBackfacing);
}

GridPointCloudItem::GridPointCloudItem(GridPointCloud* grid, TreeItem* parent)
    : UnstructuredPointCloudItem(static_cast<QObject*>(grid), parent)
{ }

GridPointCloudItem::GridPointCloudItem(QObject* object, TreeItem* parent)
    : UnstructuredPointCloudItem(object, parent)
{ }

void GridPointCloudItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

// Null if the item was built from an object that is not a grid, even though getUpc() may still
// find a cloud in it.
GridPointCloud* GridPointCloudItem::getGpc() const
{
    return qobject_cast<GridPointCloud*>(getObject());
}

TriangleMeshesItem::TriangleMeshesItem(TriangleMeshes* meshes, TreeItem* parent)
    : TriangleMeshesItem(static_cast<QObject*>(meshes), parent)
{ }

TriangleMeshesItem::TriangleMeshesItem(QObject* object, TreeItem* parent)
    : ModelItem(object, parent)
{
    // The base constructor has already stored the object, so getTriangleMeshes() works at this
    // point. Meshes that are present from the start get their child items here; those that come
    // with the file follow in load().
    addMeshItems();
}

TriangleMeshes* TriangleMeshesItem::getTriangleMeshes() const
{
    return qobject_cast<TriangleMeshes*>(getObject());
}

// Adds a child item for each mesh that has none yet. Comparing by mesh pointer makes repeated
// calls harmless: with two meshes of which one is shown, one item is added, and a second call adds
// nothing.
void TriangleMeshesItem::addMeshItems()
{
    TriangleMeshes* meshes = getTriangleMeshes();
    if (!meshes)
        return;
    QList<IndexedMesh*> shown;
    for (TreeItem* child : childItems())
        if (auto* meshItem = qobject_cast<IndexedMeshItem*>(child))
            shown.append(meshItem->getIndexedMesh());
    for (int i = 0; i < meshes->getNumMeshes(); ++i)
        if (!shown.contains(meshes->mesh(i)))
            new IndexedMeshItem(meshes->mesh(i), this);
}

// The child items come after the base class load, since the meshes may not exist until then. A
// failed load leaves the children as they were.
bool TriangleMeshesItem::load()
{
    if (!ModelItem::load())
        return false;
    addMeshItems();
    return true;
}

void TriangleMeshesItem::set_draw_normals(bool draw)
{
    m_drawNormals = draw;
    notifyDataChanged({});
}

void TriangleMeshesItem::setDrawTexture(bool draw)
{
    m_drawTexture = draw;
    notifyDataChanged({});
}

void TriangleMeshesItem::writeNode(QDomElement& properties) const
{
    ModelItem::writeNode(properties);
    properties.setAttribute(QStringLiteral("drawNormals"), m_drawNormals ? 1 : 0);
    properties.setAttribute(QStringLiteral("drawTexture"), m_drawTexture ? 1 : 0);
}

void TriangleMeshesItem::parseNode(const QDomElement& properties)
{
    ModelItem::parseNode(properties);
    m_drawNormals = boolAttribute(properties, QStringLiteral("drawNormals"), m_drawNormals);
    m_drawTexture = boolAttribute(properties, QStringLiteral("drawTexture"), m_drawTexture);
}

void TriangleMeshesItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

// Frames and polylines

UCSItem::UCSItem(UCS* ucs, TreeItem* parent)
    : EntityItem(ucs, parent)
{ }

UCSItem::UCSItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

void UCSItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon UCSItem::icon() const
{
    return standardIcon(QStyle::SP_ArrowUp);
}

UCS* UCSItem::getUCS() const
{
    return qobject_cast<UCS*>(getObject());
}

// Ignores a step that is not finite, zero or negative, so the grid spacing always remains a usable
// positive length once it has been set through here.
void UCSItem::setXYPlaneGridStep(double step)
{
    if (!std::isfinite(step) || step <= 0.0 || step == m_gridStep)
        return;
    m_gridStep = step;
    notifyDataChanged({});
}

void UCSItem::writeNode(QDomElement& properties) const
{
    EntityItem::writeNode(properties);
    // Seventeen significant digits are enough to restore any double exactly: 0.1 is written as
    // 0.10000000000000001 and reads back as the same value.
    properties.setAttribute(QStringLiteral("gridStep"), QString::number(m_gridStep, 'g', 17));
}

void UCSItem::parseNode(const QDomElement& properties)
{
    EntityItem::parseNode(properties);
    bool ok = false;
    const double step = properties.attribute(QStringLiteral("gridStep")).toDouble(&ok);
    // Goes through the setter to reuse its checks, so a stored "nan" or a negative step is
    // dropped. Unlike the other settings read by the parse methods, a changed step therefore sends
    // a notification.
    if (ok)
        setXYPlaneGridStep(step);
}

GCSItem::GCSItem(UCS* ucs, TreeItem* parent)
    : UCSItem(ucs ? ucs : new UCS(), parent)
{
    // Only an unnamed frame gets the default name; a name that is already there is kept.
    if (name().isEmpty())
        setName(QCoreApplication::translate("GCSItem", "Global coordinate system"));
}

GCSItem::GCSItem(QObject* object, TreeItem* parent)
    : GCSItem(qobject_cast<UCS*>(object), parent)
{
    // A non-UCS object cannot be a global frame; the item keeps an identity UCS of its own.
    if (object && !qobject_cast<UCS*>(object))
        delete object;
}

void GCSItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

PolyLineItem::PolyLineItem(PolyLine* line, TreeItem* parent)
    : PolyLineItem(static_cast<QObject*>(line), parent)
{ }

PolyLineItem::PolyLineItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

// Also works for a cross section if that class derives from PolyLine; otherwise the cast gives
// null.
PolyLine* PolyLineItem::getPolyLine() const
{
    return qobject_cast<PolyLine*>(getObject());
}

void PolyLineItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

CrossSectionItem::CrossSectionItem(CrossSection* line, TreeItem* parent)
    : CrossSectionItem(static_cast<QObject*>(line), parent)
{ }

CrossSectionItem::CrossSectionItem(QObject* object, TreeItem* parent)
    : PolyLineItem(object, parent)
{ }

CrossSection* CrossSectionItem::getCrossSection() const
{
    return qobject_cast<CrossSection*>(getObject());
}

void CrossSectionItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon PolyLineItem::icon() const
{
    return standardIcon(QStyle::SP_FileDialogContentsView);
}

// Cameras and orthophotos

CameraItem::CameraItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

Camera* CameraItem::getCamera() const
{
    return qobject_cast<Camera*>(getObject());
}

// A camera without an image file name counts as loaded. With one, the file must exist, and since
// this looks at the disk on each call, it can be slow in tight loops or on network drives.
bool CameraItem::isLoadedAndChecked() const
{
    const Camera* camera = getCamera();
    if (!camera || checkState() != Qt::Checked)
        return false;
    const QString image = camera->getImage().getFilename();
    return image.isEmpty() || QFileInfo::exists(image);
}

void CameraItem::setProjector(bool projector)
{
    m_projector = projector;
    notifyDataChanged({});
}

// Stores any value without a check and notifies even when it is the same. The finite test happens
// only when a project is read.
void CameraItem::setRecordedTime(double time)
{
    m_recordedTime = time;
    notifyDataChanged({});
}

void CameraItem::setTimeOffset(double offset)
{
    m_timeOffset = offset;
    notifyDataChanged({});
}

void CameraItem::writeNode(QDomElement& properties) const
{
    EntityItem::writeNode(properties);
    properties.setAttribute(QStringLiteral("projector"), m_projector ? 1 : 0);
    properties.setAttribute(QStringLiteral("recordedTime"), QString::number(m_recordedTime, 'g', 17));
    properties.setAttribute(QStringLiteral("timeOffset"), QString::number(m_timeOffset, 'g', 17));
}

// A stored time of "inf" or "nan" is dropped in favour of the current value, so reading a project
// cannot bring a non-finite time into the item.
void CameraItem::parseNode(const QDomElement& properties)
{
    EntityItem::parseNode(properties);
    m_projector = boolAttribute(properties, QStringLiteral("projector"), m_projector);
    m_recordedTime = finiteAttribute(properties, QStringLiteral("recordedTime"), m_recordedTime);
    m_timeOffset = finiteAttribute(properties, QStringLiteral("timeOffset"), m_timeOffset);
}

void CameraItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

PerspectiveCameraItem::PerspectiveCameraItem(PerspectiveCamera* camera, TreeItem* parent)
    : CameraItem(static_cast<QObject*>(camera), parent)
{ }

PerspectiveCameraItem::PerspectiveCameraItem(QObject* object, TreeItem* parent)
    : CameraItem(object, parent)
{ }

PerspectiveCamera* PerspectiveCameraItem::getTypedCamera() const
{
    return qobject_cast<PerspectiveCamera*>(getObject());
}

void PerspectiveCameraItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

OrthoCameraItem::OrthoCameraItem(OrthoCamera* camera, TreeItem* parent)
    : CameraItem(static_cast<QObject*>(camera), parent)
{ }

OrthoCameraItem::OrthoCameraItem(QObject* object, TreeItem* parent)
    : CameraItem(object, parent)
{ }

OrthoCamera* OrthoCameraItem::getTypedCamera() const
{
    return qobject_cast<OrthoCamera*>(getObject());
}

void OrthoCameraItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

CylinderCameraItem::CylinderCameraItem(CylinderCamera* camera, TreeItem* parent)
    : CameraItem(static_cast<QObject*>(camera), parent)
{ }

CylinderCameraItem::CylinderCameraItem(QObject* object, TreeItem* parent)
    : CameraItem(object, parent)
{ }

CylinderCamera* CylinderCameraItem::getTypedCamera() const
{
    return qobject_cast<CylinderCamera*>(getObject());
}

void CylinderCameraItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

SphereCameraItem::SphereCameraItem(SphereCamera* camera, TreeItem* parent)
    : CameraItem(static_cast<QObject*>(camera), parent)
{ }

SphereCameraItem::SphereCameraItem(QObject* object, TreeItem* parent)
    : CameraItem(object, parent)
{ }

SphereCamera* SphereCameraItem::getTypedCamera() const
{
    return qobject_cast<SphereCamera*>(getObject());
}

void SphereCameraItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

BlueprintCameraItem::BlueprintCameraItem(QObject* object, TreeItem* parent)
    : SphereCameraItem(object, parent)
{ }

void BlueprintCameraItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

OrthophotoItem::OrthophotoItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

void OrthophotoItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

OrthoblueprintItem::OrthoblueprintItem(QObject* object, TreeItem* parent)
    : OrthophotoItem(object, parent)
{ }

// ItemVisitor.cpp has no overload for this class, so visitors receive it through
// visit(OrthophotoItem*) and have to test the type if they need to tell the two apart.
void OrthoblueprintItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon CameraItem::icon() const
{
    return standardIcon(QStyle::SP_DesktopIcon);
}

QIcon OrthophotoItem::icon() const
{
    return standardIcon(QStyle::SP_FileDialogDetailedView);
}

Orthophoto* OrthophotoItem::getOrthophoto() const
{
    return qobject_cast<Orthophoto*>(getObject());
}

// Trajectories and surveys

FlythroughItem::FlythroughItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

void FlythroughItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

Flythrough* FlythroughItem::getFlythrough() const
{
    return qobject_cast<Flythrough*>(getObject());
}

AmbrelTrajectoryItem::AmbrelTrajectoryItem(QObject* object, TreeItem* parent)
    : FlythroughItem(object, parent)
{ }

void AmbrelTrajectoryItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

AmbrelSurveyItem::AmbrelSurveyItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

void AmbrelSurveyItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

// The layer belongs to its survey, which deletes it: the item keeps only its index and finds the
// layer through its parent survey item.
AmbrelSurveyLayerItem::AmbrelSurveyLayerItem(QObject* object, TreeItem* parent)
    : DrawableItem(qobject_cast<AmbrelSurveyLayer*>(object) ? nullptr : object, parent)
    , m_index(qobject_cast<AmbrelSurveyLayer*>(object) ? qobject_cast<AmbrelSurveyLayer*>(object)->index() : 0)
{ }

// In default visitors the layer is passed on directly as a DrawableItem. It is not an entity, so
// visitors for EntityItem do not receive it.
void AmbrelSurveyLayerItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon FlythroughItem::icon() const
{
    return standardIcon(QStyle::SP_MediaPlay);
}

QIcon AmbrelSurveyItem::icon() const
{
    return standardIcon(QStyle::SP_DirHomeIcon);
}

QIcon AmbrelSurveyLayerItem::icon() const
{
    return standardIcon(QStyle::SP_FileDialogListView);
}

// Shapes, targets, annotations

GeometricShapeItem::GeometricShapeItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

GeometricShape* GeometricShapeItem::geometricShape() const
{
    return qobject_cast<GeometricShape*>(getObject());
}

void GeometricShapeItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

SphereItem::SphereItem(SphereShape* shape, TreeItem* parent)
    : SphereItem(static_cast<QObject*>(shape), parent)
{ }

SphereItem::SphereItem(QObject* object, TreeItem* parent)
    : GeometricShapeItem(object, parent)
{ }

SphereShape* SphereItem::sphere() const
{
    return qobject_cast<SphereShape*>(getObject());
}

void SphereItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

PointShapeItem::PointShapeItem(PointShape* shape, TreeItem* parent)
    : PointShapeItem(static_cast<QObject*>(shape), parent)
{ }

PointShapeItem::PointShapeItem(QObject* object, TreeItem* parent)
    : GeometricShapeItem(object, parent)
{ }

PointShape* PointShapeItem::pointShape() const
{
    return qobject_cast<PointShape*>(getObject());
}

void PointShapeItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

PlaneItem::PlaneItem(Plane* shape, TreeItem* parent)
    : PlaneItem(static_cast<QObject*>(shape), parent)
{ }

PlaneItem::PlaneItem(QObject* object, TreeItem* parent)
    : GeometricShapeItem(object, parent)
{ }

Plane* PlaneItem::plane() const
{
    return qobject_cast<Plane*>(getObject());
}

void PlaneItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

CylinderItem::CylinderItem(CylinderShape* shape, TreeItem* parent)
    : CylinderItem(static_cast<QObject*>(shape), parent)
{ }

CylinderItem::CylinderItem(QObject* object, TreeItem* parent)
    : GeometricShapeItem(object, parent)
{ }

CylinderShape* CylinderItem::cylinder() const
{
    return qobject_cast<CylinderShape*>(getObject());
}

void CylinderItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

ConeItem::ConeItem(ConeShape* shape, TreeItem* parent)
    : ConeItem(static_cast<QObject*>(shape), parent)
{ }

ConeItem::ConeItem(QObject* object, TreeItem* parent)
    : GeometricShapeItem(object, parent)
{ }

ConeShape* ConeItem::cone() const
{
    return qobject_cast<ConeShape*>(getObject());
}

void ConeItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

CircleItem::CircleItem(CircleShape* shape, TreeItem* parent)
    : CircleItem(static_cast<QObject*>(shape), parent)
{ }

CircleItem::CircleItem(QObject* object, TreeItem* parent)
    : GeometricShapeItem(object, parent)
{ }

CircleShape* CircleItem::circle() const
{
    return qobject_cast<CircleShape*>(getObject());
}

void CircleItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

SegmentShapeItem::SegmentShapeItem(SegmentShape* shape, TreeItem* parent)
    : SegmentShapeItem(static_cast<QObject*>(shape), parent)
{ }

SegmentShapeItem::SegmentShapeItem(QObject* object, TreeItem* parent)
    : GeometricShapeItem(object, parent)
{ }

SegmentShape* SegmentShapeItem::segmentShape() const
{
    return qobject_cast<SegmentShape*>(getObject());
}

// A first point at the local origin counts as no start point.
bool SegmentShapeItem::hasStartPoint() const
{
    const SegmentShape* s = segmentShape();
    return s && !s->localPoints(0).isZero();
}

// The end counts as present once it differs from the first point. A segment whose two points
// coincide, for instance both at zero, has none.
bool SegmentShapeItem::hasEndPoint() const
{
    const SegmentShape* s = segmentShape();
    return s && s->localPoints(1) != s->localPoints(0);
}

void SegmentShapeItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

Distance3DItem::Distance3DItem(QObject* object, TreeItem* parent)
    : SegmentShapeItem(object, parent)
{ }

void Distance3DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

W5TargetItem::W5TargetItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

void W5TargetItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

AnnotationItem::AnnotationItem(QObject* object, TreeItem* parent)
    : EntityItem(object, parent)
{ }

void AnnotationItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

AngleItem::AngleItem(QObject* object, TreeItem* parent)
    : AnnotationItem(object, parent)
{ }

void AngleItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon GeometricShapeItem::icon() const
{
    return standardIcon(QStyle::SP_ComputerIcon);
}

QIcon W5TargetItem::icon() const
{
    return standardIcon(QStyle::SP_DialogApplyButton);
}

QIcon AnnotationItem::icon() const
{
    return standardIcon(QStyle::SP_MessageBoxInformation);
}

// 2D measures

Distance2DItem::Distance2DItem(QObject* object, TreeItem* parent)
    : DrawableItem(object, parent)
{ }

Distance2DItem::Distance2DItem(Distance2D* record, TreeItem* parent)
    : DrawableItem(nullptr, parent)
    , m_record(record)
{ }

// Defined here, where Distance2D is a complete type, because destroying the item also destroys its
// record holder.
Distance2DItem::~Distance2DItem() = default;

// Picks the item class from the record's type. The record passes to the new item, or is deleted
// when the type is unknown, so the caller must not use or delete it afterwards unless through the
// item. A null result means a null record or an unknown type.
Distance2DItem* Distance2DItem::create(Distance2D* record, TreeItem* parent)
{
    if (!record)
        return nullptr;
    switch (record->type()) {
    case Distance2D::Linear:
        return new LinearDistance2DItem(record, parent);
    case Distance2D::Aligned:
        return new AlignedDistance2DItem(record, parent);
    case Distance2D::Angle:
        return new AngularDistance2DItem(record, parent);
    case Distance2D::Area:
        return new AreaMeasure2DItem(record, parent);
    case Distance2D::Volume:
        return new VolumeMeasure2DItem(record, parent);
    case Distance2D::Depth:
        return new DepthMeasure2DItem(record, parent);
    case Distance2D::Grid:
        return new DepthGrid2DItem(record, parent);
    default:
        delete record;
        return nullptr;
    }
}

void Distance2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

// The record is stored as a child element next to the attributes. An item without a record writes
// no such child, which parseNode() accepts.
void Distance2DItem::writeNode(QDomElement& properties) const
{
    DrawableItem::writeNode(properties);
    if (m_record) {
        QDomDocument doc = properties.ownerDocument();
        // New DOM nodes have to come from the document that will contain them, hence the owner
        // document is passed to the record.
        properties.appendChild(m_record->writeNode(doc));
    }
}

void Distance2DItem::parseNode(const QDomElement& properties)
{
    DrawableItem::parseNode(properties);
    const QDomElement element = properties.firstChildElement(QStringLiteral("Distance2D"));
    if (element.isNull())
        return;
    // The old record is dropped before it is known whether the new one reads. If it does not, the
    // item stays in the tree with its name and settings but without a measure, so users of
    // m_record must expect null.
    m_record.reset(Distance2D::createFromNode(element));
    if (!m_record)
        W5DB_LOG(zk::db::detail::log_warning,
            QStringLiteral("The 2D measure %1 has a record that does not read; it is kept without one").arg(name()));
}

LinearDistance2DItem::LinearDistance2DItem(QObject* object, TreeItem* parent)
    : Distance2DItem(object, parent)
{ }

LinearDistance2DItem::LinearDistance2DItem(Distance2D* record, TreeItem* parent)
    : Distance2DItem(record, parent)
{ }

void LinearDistance2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

AlignedDistance2DItem::AlignedDistance2DItem(QObject* object, TreeItem* parent)
    : Distance2DItem(object, parent)
{ }

AlignedDistance2DItem::AlignedDistance2DItem(Distance2D* record, TreeItem* parent)
    : Distance2DItem(record, parent)
{ }

void AlignedDistance2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

AngularDistance2DItem::AngularDistance2DItem(QObject* object, TreeItem* parent)
    : Distance2DItem(object, parent)
{ }

AngularDistance2DItem::AngularDistance2DItem(Distance2D* record, TreeItem* parent)
    : Distance2DItem(record, parent)
{ }

void AngularDistance2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

AreaMeasure2DItem::AreaMeasure2DItem(QObject* object, TreeItem* parent)
    : Distance2DItem(object, parent)
{ }

AreaMeasure2DItem::AreaMeasure2DItem(Distance2D* record, TreeItem* parent)
    : Distance2DItem(record, parent)
{ }

void AreaMeasure2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

VolumeMeasure2DItem::VolumeMeasure2DItem(QObject* object, TreeItem* parent)
    : AreaMeasure2DItem(object, parent)
{ }

VolumeMeasure2DItem::VolumeMeasure2DItem(Distance2D* record, TreeItem* parent)
    : AreaMeasure2DItem(record, parent)
{ }

void VolumeMeasure2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

DepthMeasure2DItem::DepthMeasure2DItem(QObject* object, TreeItem* parent)
    : Distance2DItem(object, parent)
{ }

DepthMeasure2DItem::DepthMeasure2DItem(Distance2D* record, TreeItem* parent)
    : Distance2DItem(record, parent)
{ }

void DepthMeasure2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

DepthGrid2DItem::DepthGrid2DItem(QObject* object, TreeItem* parent)
    : Distance2DItem(object, parent)
{ }

DepthGrid2DItem::DepthGrid2DItem(Distance2D* record, TreeItem* parent)
    : Distance2DItem(record, parent)
{ }

void DepthGrid2DItem::accept(ItemVisitor* visitor)
{
    visitor->visit(this);
}

QIcon Distance2DItem::icon() const
{
    return standardIcon(QStyle::SP_FileDialogInfoView);
}

// Makes a new material on each call, which belongs to the caller; nothing is cached here. The
// other createMaterial() methods do likewise.
std::unique_ptr<zk::db::material> UnstructuredPointCloudItem::createMaterial() const
{
    return std::make_unique<zk::db::point_cloud_material>();
}

std::unique_ptr<zk::db::material> TriangleMeshesItem::createMaterial() const
{
    return std::make_unique<zk::db::mesh_model_material>();
}

void DrawableItem::set_annotation_rendering_resources(zk::db::rendering_resources* resources)
{
    m_annotationResources.set(resources);
}

// Built on the first call and kept, so the reference stays good for as long as the item holds the
// material. There is no lock, so the first call must not come from two threads at once.
zk::db::material& DrawableItem::annotation_material()
{
    if (!m_annotationMaterial) {
        m_annotationMaterial = std::make_unique<zk::db::material>();
        m_annotationMaterial->add_render_technique(new zk::db::annotation_sprite_technique);
    }
    return *m_annotationMaterial;
}

// Draws the item's name as a rounded label on a transparent image, filled with the item's colour.
// Font metrics require a QGuiApplication. The name is read at the time of the call, so a renamed
// item needs a new image.
QImage DrawableItem::annotationImage() const
{
    QFont font;
    font.setPixelSize(14);
    const QFontMetrics metrics(font);
    const QString text = name().isEmpty() ? QStringLiteral(" ") : name();
    const int padding = 6;
    // Adds 6 pixels on the left and right but only 6 in all vertically. Text 50 wide and 17 high
    // gives an image of 62 by 23.
    const QSize size(metrics.horizontalAdvance(text) + 2 * padding, metrics.height() + padding);
    QImage image(size, QImage::Format_RGBA8888);
    // A new QImage holds undefined pixels, so without this fill the corners outside the rounded
    // box would show garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor box = m_colorID.isValid() ? m_colorID : QColor(Qt::white);
    painter.setPen(Qt::NoPen);
    painter.setBrush(box);
    // The half-pixel inset keeps the smoothed edge of the box inside the image: a 62 by 23 image
    // gets a box of 61 by 22.
    painter.drawRoundedRect(QRectF(0.5, 0.5, size.width() - 1.0, size.height() - 1.0), 4.0, 4.0);
    // Dark text on light boxes, light text on dark ones.
    painter.setPen(box.lightnessF() > 0.55 ? QColor(Qt::black) : QColor(Qt::white));
    // Must be the font that was measured above, or the text may not fit the image.
    painter.setFont(font);
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, text);
    // The painter must let go of the image before it is returned.
    painter.end();
    return image;
}

// Fallback for drawables without a position of their own; EntityItem replaces it with a place
// derived from its entity.
Eigen::Vector3d DrawableItem::spritePosition() const
{
    return Eigen::Vector3d::Zero();
}

// Gives the centre of the global box: corners (0, 0, 0) and (4, 2, 6) put the label at (2, 1, 3).
// An entity with an empty box, such as one without loaded data, is labelled at its local origin
// taken to global coordinates. Without an entity the result is zero.
Eigen::Vector3d EntityItem::spritePosition() const
{
    const W5Entity* entity = getEntity();
    if (!entity)
        return Eigen::Vector3d::Zero();
    const Eigen::AlignedBox3d box = entity->getGlobalBoundingBox();
    return box.isEmpty() ? entity->safeLocalToGlobal(Eigen::Vector3d::Zero()) : box.center();
}

void EntityItem::set_bounding_box_rendering_resources(zk::db::rendering_resources* resources)
{
    m_boxResources.set(resources);
}

void CameraItem::set_frustum_rendering_resources(zk::db::rendering_resources* resources)
{
    m_frustumResources.set(resources);
}

// Shape materials of the shape items.

std::unique_ptr<zk::db::material> SphereItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(1);
}

std::unique_ptr<zk::db::material> PointShapeItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(0);
}

std::unique_ptr<zk::db::material> PlaneItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(5);
}

std::unique_ptr<zk::db::material> CylinderItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(2);
}

std::unique_ptr<zk::db::material> ConeItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(3);
}

std::unique_ptr<zk::db::material> CircleItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(4);
}

// Passes the same argument as PointShapeItem and AnnotationItem, so the three get equally built
// materials and should be changed together if they are to keep looking alike.
std::unique_ptr<zk::db::material> W5TargetItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(0);
}

std::unique_ptr<zk::db::material> AnnotationItem::createMaterial() const
{
    return std::make_unique<zk::db::shape_material>(0);
}

// Created on first use and reused afterwards, so changes made through the returned reference last
// between calls.
zk::db::bounding_box_material& EntityItem::bbox_material()
{
    if (!m_bboxMaterial)
        m_bboxMaterial = std::make_unique<zk::db::bounding_box_material>();
    return *m_bboxMaterial;
}

// Built on the first call and kept, like the annotation material. The item's colour is read only
// at that moment, with white standing in for an invalid one; later calls return the material
// without touching its colour.
zk::db::material& CameraItem::frustum_material()
{
    if (!m_frustumMaterial) {
        m_frustumMaterial = std::make_unique<zk::db::material>();
        auto* lines = new zk::db::ambient_color_technique(2);
        lines->set_color(getColorID().isValid() ? getColorID() : QColor(Qt::white));
        m_frustumMaterial->add_render_technique(lines);
    }
    return *m_frustumMaterial;
}

// The lines have a fixed grey instead of the item's colour, so setColorID() has no effect on this
// material.
std::unique_ptr<zk::db::material> UCSItem::createMaterial() const
{
    auto m = std::make_unique<zk::db::material>();
    auto* lines = new zk::db::ambient_color_technique(1);
    lines->set_color(QColor(140, 140, 140));
    m->add_render_technique(lines);
    return m;
}
