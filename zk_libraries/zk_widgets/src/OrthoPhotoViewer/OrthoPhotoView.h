/*
 * Ties together a graphics view, its scene and an overlay widget. The view holds the orthophoto,
 * the settings and the manipulators, while the scene stores the grid cell in pixels and in metres
 * and the overlay keeps labels for text and logo. Scene and overlay each point back to the view
 * with a raw pointer, so the links run both ways and neither may use the view after it is gone.
 * Items drawn in the scene read the photo and settings through the view, and signals carry new
 * measures, selection, zoom and hovering to the outside.
 */
#pragma once
// The orthophoto viewer: a graphics view of one orthophoto with a metric grid, an overlay of tool
// instructions and image information, mouse tools and 2D measures.
#include "OrthoPhotoSettings.h"

#include <zk_widgets/zk_widgets_export.h>

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPointer>

#include <map>
#include <utility>

class QLabel;
class Distance2DItem;
class CrossSectionItem;
class OrthophotoItem;
class TreeItem;
class TreeItemModel;
class OrthoPhotoView;

namespace OrthoPhotoGraphicsItem {
class BaseMeasure;
class HotSpot;
class OrthoPhotoImage;
} // namespace OrthoPhotoGraphicsItem

namespace OrthoPhotoManipulator {
class BaseManipulator;
}

class ZK_WIDGETS_EXPORT OrthoPhotoScene : public QGraphicsScene
{
    Q_OBJECT
public:
    // The parent governs Qt ownership of the scene; the view is a separate argument and is held as
    // const, so the scene can read it but not change it through this pointer.
    OrthoPhotoScene(const OrthoPhotoView* view, QObject* parent = nullptr);

    int gridSpacingPx() const { return m_gridPx; }
    double gridSpacingM() const { return m_gridM; }

public Q_SLOTS:
    // Pixels come first here, while calculateGridStep returns metres first. Both types convert
    // silently, so a swap still compiles: the pair (2.0, 100) has to be passed as (100, 2.0).
    void setGridSpacing(int grid_spacing_px, double grid_spacing_m);

protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;

private:
    // Zero until a spacing is set; a drawing loop that steps by it would never advance.
    int m_gridPx = 0;
    double m_gridM = 0.0;
    const OrthoPhotoView* m_view;
};

class ZK_WIDGETS_EXPORT OrthoPhotoHUD : public QWidget
{
    Q_OBJECT
public:
    explicit OrthoPhotoHUD(OrthoPhotoView* view);

    void setPhotoSize(const QString& size);
    void setPhotoName(const QString& name);
    void setLogoImage(const QString& fileName);
    void setInstructionsText(const QString& text);

    QString instructionsText() const;
    QString infoText() const;
    QString photoNameText() const;
    QLabel* instructionsLabel() const { return m_instructions; }
    QLabel* infoLabel() const { return m_info; }
    QLabel* logoLabel() const { return m_logo; }
    QLabel* photoNameLabel() const { return m_name; }

public Q_SLOTS:
    void setZoomLevelInfo(float zoom_level = 1);
    void setGridUnitInfo(float grid_unit = 1);
    void updateInstructionsText();
    void updateInfoText();

private Q_SLOTS:
    void adaptSizeToView();

private:
    OrthoPhotoView* m_view;
    QLabel* m_instructions;
    QLabel* m_info;
    QLabel* m_logo;
    QLabel* m_name;
    QString m_photoSize;
    int m_zoomLevel = 100;
    // Starts negative, which no real cell length can be, in line with the -1 that
    // calculateGridStep gives without a grid.
    float m_gridUnit = -1.0f;
};

class ZK_WIDGETS_EXPORT OrthoPhotoView : public QGraphicsView
{
    Q_OBJECT
public:
    // The values are the keys of m_manipulators, so walking that map visits them in this numeric
    // order, Navigation first.
    enum ManipulatorType {
        Navigation = 0,
        LinearMeasure = 1,
        AlignedMeasure = 2,
        AngleMeasure = 3,
        AreaMeasure = 4,
        VolumeMeasure = 5,
        DepthMeasure = 6,
        DepthGrid = 7,
        Selection = 8,
        SetOrigin = 9,
    };

    explicit OrthoPhotoView(QWidget* parent = nullptr);
    ~OrthoPhotoView() override;

    // Set the photo and the scene rectangle before building a SectionLine: its constructor reads
    // both once, and a line built without a photo keeps an empty path.
    bool setOrthophoto(Orthophoto* orthophoto);
    // Null until a photo is set, so callers need a fallback, as OrthoPhotoViewItem::ppm() has.
    Orthophoto* orthophoto() const { return m_orthophoto; }
    // This accessor triggers no repaint. SectionLine reads the colours each time it paints, so a
    // changed colour shows only at the next paint.
    OrthoPhotoSettings& settings() { return m_settings; }
    const OrthoPhotoSettings& settings() const { return m_settings; }
    OrthoPhotoHUD* HUD() const { return m_hud; }
    OrthoPhotoScene* orthoScene() const { return m_scene; }
    OrthoPhotoGraphicsItem::OrthoPhotoImage* pixmapItem() const { return m_pixmapItem; }
    void setPixmapItem(QImage* image);
    void setLogoImage(const QString& fileName);

    // A null image when the orthophoto does not load.
    static QImage render_orthophoto(OrthophotoItem* item, TreeItemModel* model, const QSize& size);
    bool saveAsImage(QString fileName);

    bool zoom(int delta);
    void zoomIn();
    void zoomOut();
    void zoom1();
    void zoomViewAll();
    void calculateGrid();

    void setManipulator(ManipulatorType type);
    OrthoPhotoManipulator::BaseManipulator* currentManipulator() const;
    OrthoPhotoManipulator::BaseManipulator* manipulator(ManipulatorType type) const;
    ManipulatorType currentManipulatorType() const { return m_currentType; }
    void setContinue(bool enabled);

    // Null, with a logged warning, for a record the viewer cannot show.
    OrthoPhotoGraphicsItem::BaseMeasure* addMeasure(Distance2DItem* item);
    // Unlike addMeasure, this returns nothing, so the caller cannot tell from the call whether a
    // line was added.
    void addCrossSection(CrossSectionItem* item);
    void emitMeasure(OrthoPhotoGraphicsItem::BaseMeasure* measure);
    void updateMeasuresTexts();
    void deleteAllSelectedMeasures();
    void areaSelected(const QRect& rect, bool intersect);

    // The point is in scene units with y downward; the photo's projection, as SectionLine uses it,
    // counts y upward.
    void setOrthophotoOrigin(const QPointF& scenePoint, bool moveDepthOrigin);
    void setHoveredHotSpot(OrthoPhotoGraphicsItem::HotSpot* spot);
    OrthoPhotoGraphicsItem::HotSpot* hoveredHotSpot() const;
    void setHoveringEnabled(bool enabled);

    static bool is_measure_item(const QGraphicsItem* item);
    static bool is_selectable_item(const QGraphicsItem* item);

    // (metres, scene pixels); (-1, -1) without a grid.
    std::pair<double, int> calculateGridStep() const;

Q_SIGNALS:
    void newMeasure(OrthoPhotoGraphicsItem::BaseMeasure* measure);
    void removeMeasures(const QList<TreeItem*>& items);
    void currentManipulatorChanged();
    void resized();
    void currentSceneSelectionChanged(int nSelected);
    void zoomChanged(float zoom_scale = 1);
    // The signature fits SectionLine::enableHover. A new line starts with hovering off, so it
    // misses a true that was emitted before it was connected.
    void enableHovering(bool enabled);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    std::pair<double, int> calculateGridStep_adaptive() const;
    std::pair<double, int> calculateGridStep_fixed() const;
    std::pair<double, int> calculateGridStep_none() const;
    void createManipulators();
    void showManipulatorInstructions(const QString& name, const QStringList& instructions);
    void sceneSelectionChanged();
    void clearScene();
    QImage draw_to_image(const QSize& size);
    void emitZoom();

    OrthoPhotoScene* m_scene = nullptr;
    // Look types up with find or at: operator[] does not compile in a const method such as
    // manipulator(), and elsewhere it would insert a null entry for a missing type.
    std::map<ManipulatorType, OrthoPhotoManipulator::BaseManipulator*> m_manipulators;
    // A raw pointer that Qt does not reset when the item is deleted, for example by
    // QGraphicsScene::clear(), so it must be reset along with the item.
    OrthoPhotoGraphicsItem::OrthoPhotoImage* m_pixmapItem = nullptr;
    // QPointer turns null by itself when the hot spot is destroyed, so hoveredHotSpot() can become
    // null without a call to setHoveredHotSpot.
    QPointer<OrthoPhotoGraphicsItem::HotSpot> m_hoveredHotSpot;
    // Names Navigation even while the map is still empty, so the type alone does not prove that a
    // manipulator exists.
    ManipulatorType m_currentType = Navigation;
    OrthoPhotoHUD* m_hud = nullptr;
    Orthophoto* m_orthophoto = nullptr;
    OrthoPhotoSettings m_settings;
};
