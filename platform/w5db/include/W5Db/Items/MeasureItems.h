#pragma once

#include <W5Db/Items/EntityItems.h>

#include <QImage>
#include <QString>

#include <cstddef>
#include <memory>

class Distance2D;

// A 2D measure of an orthophoto; the item owns its record (Distance2D is not a QObject).
class W5DB_EXPORT Distance2DItem : public DrawableItem
{
    Q_OBJECT
public:
    explicit Distance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    Distance2DItem(Distance2D* record, TreeItem* parent);
    // An item without object or record (nullptr alone would name both constructors above).
    Distance2DItem(std::nullptr_t, TreeItem* parent)
        : Distance2DItem(static_cast<QObject*>(nullptr), parent)
    { }
    ~Distance2DItem() override;
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    Distance2D* distance2D() const { return m_record.get(); }
    // The item class of the record's kind, owning the record; null (and the record deleted) for a
    // null record or an unknown kind.
    static Distance2DItem* create(Distance2D* record, TreeItem* parent);

    // The measure's value in the current units: length, angle span, area, volume or depth; empty
    // without a record and for depth grids.
    QString measureText() const;
    // The text drawn in the colour id on a transparent image; remade by updateMeasureSprite.
    QImage measureSprite() const { return m_sprite; }
    void updateMeasureSprite();
    // Width over height of the sprite image; 1 before the first update.
    float spriteAspect() const { return m_spriteAspect; }

    // The record is kept in the properties as its "Distance2D" element; an element that does not
    // read leaves the item without a record.
    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

protected:
    // Lines in the colour id (zk::db::ambient_color_technique of kind 2).
    std::unique_ptr<zk::db::material> createMaterial() const override;

private:
    std::unique_ptr<Distance2D> m_record;
    QImage m_sprite;
    float m_spriteAspect = 1.0f;
};

class W5DB_EXPORT LinearDistance2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit LinearDistance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    LinearDistance2DItem(Distance2D* record, TreeItem* parent);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT AlignedDistance2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit AlignedDistance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    AlignedDistance2DItem(Distance2D* record, TreeItem* parent);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT AngularDistance2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit AngularDistance2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    AngularDistance2DItem(Distance2D* record, TreeItem* parent);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT AreaMeasure2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit AreaMeasure2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    AreaMeasure2DItem(Distance2D* record, TreeItem* parent);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT VolumeMeasure2DItem : public AreaMeasure2DItem
{
    Q_OBJECT
public:
    explicit VolumeMeasure2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    VolumeMeasure2DItem(Distance2D* record, TreeItem* parent);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT DepthMeasure2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit DepthMeasure2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    DepthMeasure2DItem(Distance2D* record, TreeItem* parent);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT DepthGrid2DItem : public Distance2DItem
{
    Q_OBJECT
public:
    explicit DepthGrid2DItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    DepthGrid2DItem(Distance2D* record, TreeItem* parent);
    void accept(ItemVisitor* visitor) override;
};
