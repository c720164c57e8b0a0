/*
 * Declares a family of event handlers over one abstract base, which keeps the view pointer, the
 * drag state and the current and previous measure. The wheel, mouse and key handlers are virtual
 * with a base version, so a tool overrides just the events it treats differently. Navigation and
 * selection stand directly on the base, the origin tool extends navigation, and the measure tools
 * share a middle layer for release, keys and activation. Each measure tool supplies its own
 * startNewMeasure(), while name() and instructions() are pure virtual and must come from every
 * tool that is to be instantiated.
 */
#pragma once
// The mouse tools of the orthophoto view: navigation, origin, selection and the measure tools.
#include <W5Core/Distance2D.h>

#include <zk_widgets/zk_widgets_export.h>

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>

// These types appear below only as pointers, so forward declarations are enough; a member held by
// value would need the full header.
class QKeyEvent;
class QMouseEvent;
class QPalette;
class QRubberBand;
class QWheelEvent;
class OrthoPhotoView;

#include "OrthoPhotoGraphicsItems.h"

namespace OrthoPhotoManipulator {

class ZK_WIDGETS_EXPORT BaseManipulator : public QObject
{
    Q_OBJECT
public:
    explicit BaseManipulator(OrthoPhotoView* view);
    ~BaseManipulator() override;

    virtual bool wheelEvent(QWheelEvent* event);
    virtual bool mouseMoveEvent(QMouseEvent* event);
    virtual bool mousePressEvent(QMouseEvent* event);
    virtual bool mouseReleaseEvent(QMouseEvent* event);
    virtual bool mouseDoubleClickEvent(QMouseEvent* event);
    virtual bool keyPressEvent(QKeyEvent* event);
    virtual bool keyReleaseEvent(QKeyEvent* event);
    virtual bool activate();
    virtual void cancelMeasure();
    virtual QString name() const = 0;
    virtual QStringList instructions() const = 0;
    // Virtual but not pure, so tools that measure nothing, such as navigation and selection, can
    // leave it alone.
    virtual void startNewMeasure();

    void setContinue(bool enabled) { m_continue = enabled; }
    bool isContinue() const { return m_continue; }
    bool isDragging() const { return m_dragging; }
    OrthoPhotoGraphicsItem::BaseMeasure* currentMeasure() const;
    OrthoPhotoGraphicsItem::BaseMeasure* previousMeasure() const;

Q_SIGNALS:
    void instructionsChanged(const QString& name, const QStringList& info);

public Q_SLOTS:
    // Being virtual, a connection made to this slot on the base reaches an override too; the depth
    // grid tool depends on that to replace the reaction.
    virtual void measureFinishedEditing();

protected:
    void emitInstructions();
    // The hovered hot spot's scene position, or the event's.
    QPointF trackedScenePoint(const QPoint& viewportPoint) const;
    // Tolerates a little movement within a click: a count of 6 still passes, 7 does not. The test
    // is meaningful only if m_moveCount starts again from 0 for each press.
    bool isClick() const { return m_moveCount <= 6; }
    // Adds a new measure of the tool's kind and wires it.
    void adoptMeasure(OrthoPhotoGraphicsItem::BaseMeasure* measure);

    // Not guarded, unlike the measures below, so the view must stay alive for as long as the tool
    // uses it.
    OrthoPhotoView* m_view;
    QPoint m_last;
    int m_moveCount = 0;
    bool m_dragging = false;
    bool m_alt = false;
    bool m_continue = false;
    // Guarded: finished measures belong to the scene and may be deleted there.
    QPointer<OrthoPhotoGraphicsItem::BaseMeasure> m_current;
    // Reads as null once the measure is destroyed elsewhere, so test it before each use.
    QPointer<OrthoPhotoGraphicsItem::BaseMeasure> m_previous;
    // Plain pointers, which do not turn null when their object is destroyed; an entry must be
    // taken out before its measure goes away.
    QList<OrthoPhotoGraphicsItem::BaseMeasure*> m_cancelled;
};

class ZK_WIDGETS_EXPORT NavigationManipulator : public BaseManipulator
{
    Q_OBJECT
public:
    using BaseManipulator::BaseManipulator;
    bool mousePressEvent(QMouseEvent* event) override;
    bool mouseReleaseEvent(QMouseEvent* event) override;
    bool activate() override;
    QString name() const override;
    QStringList instructions() const override;

protected:
    // Derived tools change the cursor through this hook and can keep the inherited press and
    // release handling.
    virtual Qt::CursorShape idleCursor() const { return Qt::OpenHandCursor; }
};

// Inherits press and release from navigation unchanged and adds the double click as its own
// gesture.
class ZK_WIDGETS_EXPORT SetOriginManipulator : public NavigationManipulator
{
    Q_OBJECT
public:
    using NavigationManipulator::NavigationManipulator;
    bool mouseDoubleClickEvent(QMouseEvent* event) override;
    bool activate() override;
    QString name() const override;
    QStringList instructions() const override;

protected:
    Qt::CursorShape idleCursor() const override { return Qt::CrossCursor; }
};

class ZK_WIDGETS_EXPORT SelectionManipulator : public BaseManipulator
{
    Q_OBJECT
public:
    explicit SelectionManipulator(OrthoPhotoView* view);
    ~SelectionManipulator() override;

    bool mouseMoveEvent(QMouseEvent* event) override;
    bool mouseReleaseEvent(QMouseEvent* event) override;
    bool keyPressEvent(QKeyEvent* event) override;
    bool activate() override;
    void cancelMeasure() override;
    QString name() const override;
    QStringList instructions() const override;
    QRubberBand* rubberBand() const { return m_band; }
    bool intersecting() const { return m_intersect; }

Q_SIGNALS:
    // Carries the intersect flag along with the rectangle, so a receiver need not ask the tool for
    // its state afterwards.
    void areaSelected(const QRect& rect, bool intersect);

private:
    void dropBand();

    // Null at the start, so callers of rubberBand() must expect a null result.
    QRubberBand* m_band = nullptr;
    QPoint m_start;
    // Held by pointer because QPalette is only forward declared here. Both palettes start as null.
    QPalette* m_normalPalette = nullptr;
    QPalette* m_intersectPalette = nullptr;
    bool m_intersect = false;
};

// The release, key and activation rules that every measure tool shares.
class ZK_WIDGETS_EXPORT MeasureManipulator : public BaseManipulator
{
    Q_OBJECT
public:
    using BaseManipulator::BaseManipulator;
    bool mouseReleaseEvent(QMouseEvent* event) override;
    bool keyPressEvent(QKeyEvent* event) override;
    bool activate() override;

protected:
    // Whether a right release also clears the view's hovered hot spot.
    virtual bool clearsHoverOnUndo() const { return true; }
};

class ZK_WIDGETS_EXPORT LinearMeasureManipulator : public MeasureManipulator
{
    Q_OBJECT
public:
    // One class serves two tools. The flag has no default and no setter, so it is fixed for the
    // life of the object.
    LinearMeasureManipulator(OrthoPhotoView* view, bool aligned);
    QString name() const override;
    QStringList instructions() const override;
    void startNewMeasure() override;

private:
    bool m_aligned;
};

class ZK_WIDGETS_EXPORT AngleMeasureManipulator : public MeasureManipulator
{
    Q_OBJECT
public:
    using MeasureManipulator::MeasureManipulator;
    QString name() const override;
    QStringList instructions() const override;
    void startNewMeasure() override;
};

class ZK_WIDGETS_EXPORT AreaMeasureManipulator : public MeasureManipulator
{
    Q_OBJECT
public:
    using MeasureManipulator::MeasureManipulator;
    QString name() const override;
    QStringList instructions() const override;
    void startNewMeasure() override;

protected:
    // Keeps the hovered hot spot on a right release. The volume tool inherits this answer, as it
    // does not override it.
    bool clearsHoverOnUndo() const override { return false; }
    // The volume tool replaces this one text and inherits instructions() as it is.
    virtual QString closeLine() const;
};

class ZK_WIDGETS_EXPORT VolumeMeasureManipulator : public AreaMeasureManipulator
{
    Q_OBJECT
public:
    using AreaMeasureManipulator::AreaMeasureManipulator;
    bool activate() override;
    QString name() const override;
    void startNewMeasure() override;
    double thickness() const { return m_thickness; }

protected:
    QString closeLine() const override;

private:
    // Stays 0.0 until the tool sets it; other classes can only read it, through thickness().
    double m_thickness = 0.0;
};

class ZK_WIDGETS_EXPORT DepthMeasureManipulator : public MeasureManipulator
{
    Q_OBJECT
public:
    using MeasureManipulator::MeasureManipulator;
    bool activate() override;
    QString name() const override;
    QStringList instructions() const override;
    void startNewMeasure() override;
};

// The one measure tool here with its own press handling and its own reaction to a finished
// measure.
class ZK_WIDGETS_EXPORT DepthGridManipulator : public MeasureManipulator
{
    Q_OBJECT
public:
    using MeasureManipulator::MeasureManipulator;
    bool mousePressEvent(QMouseEvent* event) override;
    bool mouseReleaseEvent(QMouseEvent* event) override;
    bool activate() override;
    QString name() const override;
    QStringList instructions() const override;
    void startNewMeasure() override;

public Q_SLOTS:
    void measureFinishedEditing() override;

private:
    // These three values belong to the tool and not to a measure, so they survive from one grid to
    // the next until they are changed.
    double m_spacing = 10.0;
    double m_radius = 0.0;
    DepthGrid2D::Sampling_Method m_method = DepthGrid2D::single;
};

} // namespace OrthoPhotoManipulator
