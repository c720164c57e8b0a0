#pragma once

#include <W5Db/TreeItem.h>
#include <W5Db/w5db_export.h>

#include <W5Core/ProcessManager.h>

#include <QDomElement>
#include <QList>
#include <QMetaType>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class Model;
class QDomDocument;
class UnstructuredPointCloud;
class W5Thread;

// One selectable algorithm of a processing step. Its parameters are its own Qt properties (those
// declared by subclasses), written to and read from the attributes of its XML node.
class W5DB_EXPORT AlgorithmItem : public TreeItem
{
    Q_OBJECT
public:
    AlgorithmItem(const QString& displayName, const QString& xmlNodeName, TreeItem* parent = nullptr);
    ~AlgorithmItem() override;

    QString xmlNodeName() const { return m_xmlNodeName; }

    // Runs the algorithm on the model; false when it did not. The base has no implementation.
    virtual bool process(Model* model, W5Thread* thread);

    // The algorithm's own element, named by xmlNodeName, with its parameters as attributes.
    using TreeItem::writeNode;
    QDomElement writeNode(QDomDocument& document) const;
    // Reads the parameters of the algorithm's element; false (and nothing changed) for an element of
    // another algorithm or a value that does not convert to its parameter's type.
    bool readNode(const QDomElement& element);

    // The same parameters as attributes of the project file's "Properties" element.
    void writeNode(QDomElement& properties) const override;
    void parseNode(const QDomElement& properties) override;

private:
    bool readAttributes(const QDomElement& element);

    QString m_xmlNodeName;
};

// One step of a processor: a choice of algorithms, the selected one and whether the step runs.
class W5DB_EXPORT ProcessingStep : public QObject
{
    Q_OBJECT
public:
    // Takes the algorithms over; the first one is selected.
    ProcessingStep(const QString& displayName, const QString& xmlNodeName, QList<AlgorithmItem*> algorithms,
        QObject* parent = nullptr);
    ~ProcessingStep() override;

    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    // -1 without a selection.
    int selectedAlgorithmIndex() const { return m_selected; }
    void setSelectedAlgorithmIndex(int index);
    QList<AlgorithmItem*> algorithmItems() const { return m_algorithms; }
    AlgorithmItem* getSelectedAlgorithm() const;
    // Selects the algorithm with that node name; an unknown name changes nothing.
    void setCurrent(const QString& algorithmNodeName);
    QString xmlNodeName() const { return m_xmlNodeName; }
    // "Step" with the attributes name, enabled and algorithm, holding the selected algorithm's node.
    QDomElement appendStepNode(QDomDocument& document) const;

private:
    QString m_xmlNodeName;
    QList<AlgorithmItem*> m_algorithms;
    int m_selected = -1;
    bool m_enabled = true;
};

// Runs the enabled steps of one model in order, as a job of a ProcessManager.
class W5DB_EXPORT Processor : public IJob
{
    Q_OBJECT
public:
    using AlgorithmFactory = std::function<AlgorithmItem*()>;

    // Makes an algorithm available to every processor's step of that node name. Steps appear in the
    // order of their first registration; settingsBit is the step's bit in PreprocessingSettings::steps.
    static void registerAlgorithm(const QString& stepNodeName, const QString& stepDisplayName,
        std::uint32_t settingsBit, AlgorithmFactory factory);
    static void clearRegisteredAlgorithms();

    explicit Processor(Model* model, bool ownsModel = false, QObject* parent = nullptr);
    ~Processor() override;

    // The default steps unless the processor has steps already.
    void loadStepsFromModel();
    QString getFilename() const;
    void clear();
    // A new step (caller owns) from a "Step" element; null when the step or its algorithm is unknown
    // or the parameters do not read.
    ProcessingStep* createStep(const QDomElement& stepElement) const;
    void addStep(ProcessingStep* step);
    void setDefaultSteps();
    void setUseBackup(bool use) { m_useBackup = use; }
    bool useBackup() const { return m_useBackup; }
    Model* getModel() const { return m_model; }
    QString xmlNodeName() const { return QStringLiteral("ProcessingParameters"); }
    QList<ProcessingStep*> steps() const { return m_steps; }

    // Loads the model when needed, keeps a backup of its points when asked to, runs the selected
    // algorithm of every enabled step, then saves the model.
    void process() override;

private:
    Model* m_model = nullptr;
    bool m_ownsModel = false;
    bool m_useBackup = true;
    QList<ProcessingStep*> m_steps;
};

// The processor of one point cloud, with the default steps.
class W5DB_EXPORT PreProcessorItem : public Processor
{
    Q_OBJECT
public:
    PreProcessorItem(UnstructuredPointCloud* cloud, bool ownsCloud);
    ~PreProcessorItem() override;
};

// Edits the Qt properties common to tree items (those of the items' own classes) in a tree property
// browser: spin boxes for numbers, check boxes, line edits and combo boxes for enumerations. An edit
// is written to all items.
class W5DB_EXPORT PropertyBrowser : public QWidget
{
    Q_OBJECT
public:
    explicit PropertyBrowser(QWidget* parent = nullptr);
    ~PropertyBrowser() override;

    void setItemLabelVisible(bool visible);
    void setSelectedItems(const QList<TreeItem*>& items);
    QList<TreeItem*> selectedItems() const;

private:
    void rebuild();
    void writeValue(const QByteArray& property, const QVariant& value);

    struct Private;
    std::unique_ptr<Private> d;
};

Q_DECLARE_METATYPE(ProcessingStep*)
Q_DECLARE_METATYPE(Processor*)
