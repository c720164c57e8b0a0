#pragma once

#include <W5Db/Items/EntityItems.h>

class PolyLine;
class CrossSection;

class UCS;

// A user coordinate system.
class W5DB_EXPORT UCSItem : public EntityItem
{
    Q_OBJECT
public:
    explicit UCSItem(UCS* ucs, TreeItem* parent = nullptr);
    explicit UCSItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    UCS* getUCS() const;
    double getXYPlaneGridStep() const { return m_gridStep; }
    // Non-positive or non-finite steps are ignored.
    void setXYPlaneGridStep(double step);

    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

protected:
    // Grey lines of width 1 for the grid of its XY plane.
    std::unique_ptr<zk::db::material> createMaterial() const override;

private:
    double m_gridStep = 1.0;
};

// The global frame of a project: an identity UCS, first child of the root, never removed.
class W5DB_EXPORT GCSItem : public UCSItem
{
    Q_OBJECT
public:
    // Without a UCS the item creates an identity one.
    explicit GCSItem(UCS* ucs = nullptr, TreeItem* parent = nullptr);
    explicit GCSItem(QObject* object, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
};

class W5DB_EXPORT PolyLineItem : public EntityItem
{
    Q_OBJECT
public:
    explicit PolyLineItem(PolyLine* line, TreeItem* parent = nullptr);
    explicit PolyLineItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;
    QIcon icon() const override;

    PolyLine* getPolyLine() const;
};

class W5DB_EXPORT CrossSectionItem : public PolyLineItem
{
    Q_OBJECT
public:
    explicit CrossSectionItem(CrossSection* section, TreeItem* parent = nullptr);
    explicit CrossSectionItem(QObject* object = nullptr, TreeItem* parent = nullptr);
    void accept(ItemVisitor* visitor) override;

    CrossSection* getCrossSection() const;
};
