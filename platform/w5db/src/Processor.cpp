/*
 * Runs a configurable chain of algorithms on a model and saves the result. Algorithms are
 * registered by step in a global registry; a Processor makes its own steps from a snapshot of it,
 * either the default set or one step at a time from XML, and each step holds its candidate
 * algorithms with one selected. Algorithm parameters are Qt properties, which are written to and
 * read from XML attributes through the meta-object. process() then works through the enabled steps
 * in order, reporting by signals.
 */
#include <W5Db/Processor.h>

#include "DbLog.h"

#include <W5Db/Preprocessing.h>

#include <W5Core/Model.h>
#include <W5Core/PointCloud.h>
#include <W5Core/Thread.h>

#include <QDomDocument>
#include <QMetaProperty>

#include <mutex>

namespace {

// What a step is made from: settingsBit is the bit in PreprocessingSettings::steps that enables it
// by default, and the factories make one algorithm each.
struct registered_step
{
    QString nodeName;
    QString displayName;
    std::uint32_t settingsBit = 0;
    QList<Processor::AlgorithmFactory> factories;
};

// A function-local static is built at first use, so algorithms can be registered from static
// initialisers in other files, whatever order those run in. The same holds for registry(), which
// must only be touched while this mutex is held.
std::mutex& registry_mutex()
{
    static std::mutex mutex;
    return mutex;
}

QList<registered_step>& registry()
{
    static QList<registered_step> steps;
    return steps;
}

// A snapshot, so factories run without the lock.
QList<registered_step> registry_snapshot()
{
    std::lock_guard lock(registry_mutex());
    return registry();
}

// Each call makes fresh algorithm objects, so parameters are not shared between processors. A
// factory that returns null is left out, and the step deletes the others.
ProcessingStep* make_step(const registered_step& entry)
{
    QList<AlgorithmItem*> algorithms;
    for (const Processor::AlgorithmFactory& factory : entry.factories) {
        if (AlgorithmItem* item = factory())
            algorithms.append(item);
    }
    return new ProcessingStep(entry.displayName, entry.nodeName, algorithms);
}

const int processor_types_registered = [] {
    qRegisterMetaType<ProcessingStep*>("ProcessingStepPtr");
    qRegisterMetaType<Processor*>("ProcessorPtr");
    return 0;
}();

} // namespace

// ---- AlgorithmItem ----

AlgorithmItem::AlgorithmItem(const QString& displayName, const QString& xmlNodeName, TreeItem* parent)
    : TreeItem(nullptr, parent)
    , m_xmlNodeName(xmlNodeName)
{
    setObjectName(displayName);
}

AlgorithmItem::~AlgorithmItem() = default;

// Fallback for an algorithm that does not override it; the failure is counted by
// Processor::process().
bool AlgorithmItem::process(Model*, W5Thread*)
{
    W5DB_LOG(zk::db::detail::log_warning, QStringLiteral("No implementation for %1").arg(objectName()));
    return false;
}

QDomElement AlgorithmItem::writeNode(QDomDocument& document) const
{
    QDomElement element = document.createElement(m_xmlNodeName);
    writeNode(element);
    return element;
}

void AlgorithmItem::writeNode(QDomElement& element) const
{
    const QMetaObject* meta = metaObject();
    // Starting after AlgorithmItem's own properties leaves out those of the base classes, such as
    // objectName, so just the parameters a subclass declares are stored. readAttributes() must use
    // the same range.
    for (int i = AlgorithmItem::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QVariant value = property.read(this);
        // Enum values are stored by key name, which stays valid when the enumerators are
        // renumbered; readAttributes() looks the name up again.
        element.setAttribute(QString::fromLatin1(property.name()),
            property.isEnumType() ? QString::fromLatin1(property.enumerator().valueToKey(value.toInt()))
                                  : value.toString());
    }
}

// Stricter than parseNode(): the tag must match and a bad value is reported to the caller, whereas
// parseNode() takes an element of any tag and just logs the problem.
bool AlgorithmItem::readNode(const QDomElement& element)
{
    return element.tagName() == m_xmlNodeName && readAttributes(element);
}

void AlgorithmItem::parseNode(const QDomElement& properties)
{
    if (!readAttributes(properties))
        W5DB_LOG(zk::db::detail::log_warning,
            QStringLiteral("Invalid parameters of %1 ignored").arg(objectName()));
}

bool AlgorithmItem::readAttributes(const QDomElement& element)
{
    // Every value is converted first, so a bad attribute leaves all parameters as they were.
    QList<std::pair<QMetaProperty, QVariant>> values;
    const QMetaObject* meta = metaObject();
    for (int i = AlgorithmItem::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        const QString name = QString::fromLatin1(property.name());
        // A missing attribute keeps the current value, so a partial element is valid. Read-only
        // properties are written out but not read back.
        if (!element.hasAttribute(name) || !property.isWritable())
            continue;
        const QString text = element.attribute(name);
        QVariant value;
        if (property.isEnumType()) {
            bool ok = false;
            const int key = property.enumerator().keyToValue(text.toLatin1().constData(), &ok);
            if (!ok)
                return false;
            value = key;
        } else {
            value = text;
            if (!value.convert(property.userType()))
                return false;
        }
        values.append({ property, value });
    }
    for (const auto& [property, value] : values)
        property.write(this, value);
    return true;
}

// ---- ProcessingStep ----

ProcessingStep::ProcessingStep(
    const QString& displayName, const QString& xmlNodeName, QList<AlgorithmItem*> algorithms, QObject* parent)
    : QObject(parent)
    , m_xmlNodeName(xmlNodeName)
    , m_algorithms(std::move(algorithms))
    , m_selected(m_algorithms.isEmpty() ? -1 : 0)
{
    setObjectName(displayName);
}

ProcessingStep::~ProcessingStep()
{
    qDeleteAll(m_algorithms);
}

// -1 means that no algorithm is selected; an index out of range is ignored and the selection
// stays.
void ProcessingStep::setSelectedAlgorithmIndex(int index)
{
    if (index >= -1 && index < m_algorithms.size())
        m_selected = index;
}

AlgorithmItem* ProcessingStep::getSelectedAlgorithm() const
{
    return m_selected >= 0 && m_selected < m_algorithms.size() ? m_algorithms.at(m_selected) : nullptr;
}

// An unknown name leaves the selection as it was, so a caller who needs to notice that must clear
// the selection first, as createStep() does.
void ProcessingStep::setCurrent(const QString& algorithmNodeName)
{
    for (int i = 0; i < m_algorithms.size(); ++i) {
        if (m_algorithms.at(i)->xmlNodeName() == algorithmNodeName) {
            m_selected = i;
            return;
        }
    }
}

QDomElement ProcessingStep::appendStepNode(QDomDocument& document) const
{
    QDomElement element = document.createElement(QStringLiteral("Step"));
    element.setAttribute(QStringLiteral("name"), m_xmlNodeName);
    element.setAttribute(QStringLiteral("enabled"), m_enabled ? QStringLiteral("1") : QStringLiteral("0"));
    const AlgorithmItem* algorithm = getSelectedAlgorithm();
    element.setAttribute(QStringLiteral("algorithm"), algorithm ? algorithm->xmlNodeName() : QString());
    if (algorithm)
        element.appendChild(algorithm->writeNode(document));
    return element;
}

// ---- Processor ----

void Processor::registerAlgorithm(const QString& stepNodeName, const QString& stepDisplayName,
    std::uint32_t settingsBit, AlgorithmFactory factory)
{
    std::lock_guard lock(registry_mutex());
    // A step already known only gains the factory; the display name and settings bit of its first
    // registration stay.
    for (registered_step& step : registry()) {
        if (step.nodeName == stepNodeName) {
            step.factories.append(std::move(factory));
            return;
        }
    }
    registry().append(registered_step { stepNodeName, stepDisplayName, settingsBit, { std::move(factory) } });
}

void Processor::clearRegisteredAlgorithms()
{
    std::lock_guard lock(registry_mutex());
    registry().clear();
}

Processor::Processor(Model* model, bool ownsModel, QObject* parent)
    : IJob(parent)
    , m_model(model)
    , m_ownsModel(ownsModel)
{
    // The job is called after its model in the log.
    if (model)
        setObjectName(model->objectName());
}

Processor::~Processor()
{
    clear();
    if (m_ownsModel)
        delete m_model;
}

// Steps that are already there are kept, so the defaults do not overwrite a chain set up by hand.
void Processor::loadStepsFromModel()
{
    if (m_steps.isEmpty())
        setDefaultSteps();
}

QString Processor::getFilename() const
{
    return m_model ? m_model->getFilePath() : QString();
}

void Processor::clear()
{
    qDeleteAll(m_steps);
    m_steps.clear();
}

// Rebuilds a step from the element that appendStepNode() writes. It returns null for a wrong tag,
// an unknown step or algorithm, or unreadable parameters; otherwise the caller owns the step and
// can hand it over with addStep().
ProcessingStep* Processor::createStep(const QDomElement& stepElement) const
{
    if (stepElement.tagName() != QLatin1String("Step"))
        return nullptr;
    const QString name = stepElement.attribute(QStringLiteral("name"));
    for (const registered_step& entry : registry_snapshot()) {
        if (entry.nodeName != name)
            continue;
        std::unique_ptr<ProcessingStep> step(make_step(entry));
        const QString algorithmName = stepElement.attribute(QStringLiteral("algorithm"));
        // A missing attribute counts as enabled, and so does any value other than "0".
        step->setEnabled(
            stepElement.attribute(QStringLiteral("enabled"), QStringLiteral("1")) != QLatin1String("0"));
        // A new step has its first algorithm selected. Clearing that lets an unknown name end in
        // null below rather than in the wrong algorithm.
        step->setSelectedAlgorithmIndex(-1);
        step->setCurrent(algorithmName);
        AlgorithmItem* algorithm = step->getSelectedAlgorithm();
        if (!algorithm)
            return nullptr;
        const QDomElement node = stepElement.firstChildElement(algorithmName);
        // Without a node for its parameters the algorithm keeps its defaults.
        if (!node.isNull() && !algorithm->readNode(node))
            return nullptr;
        return step.release();
    }
    return nullptr;
}

void Processor::addStep(ProcessingStep* step)
{
    // The processor deletes its steps in clear(), so the same step in the list twice would be
    // deleted twice.
    if (step && !m_steps.contains(step))
        m_steps.append(step);
}

void Processor::setDefaultSteps()
{
    clear();
    const PreprocessingSettings settings = PreprocessingSettingsHub::instance().getDefaultSettings(m_model);
    for (const registered_step& entry : registry_snapshot()) {
        ProcessingStep* step = make_step(entry);
        // For steps with the bits 1, 2 and 4, settings of 5 enable the first and the third. The
        // others are still added, switched off.
        step->setEnabled((settings.steps & entry.settingsBit) != 0);
        m_steps.append(step);
    }
}

void Processor::process()
{
    if (!m_model) {
        Q_EMIT message(tr("No model"));
        return;
    }
    if (m_model->getStatus() == Model::Unloaded && !m_model->load()) {
        Q_EMIT message(tr("Cannot load %1").arg(m_model->getFilePath()));
        return;
    }
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(m_model);
    // An existing backup is kept, so a second run does not replace it with points that were
    // already processed.
    if (cloud && m_useBackup && !cloud->hasBackup())
        cloud->backupPoints();

    // The steps to run are collected first, so that the progress counts only those and the divisor
    // below is known.
    QList<ProcessingStep*> toRun;
    for (ProcessingStep* step : m_steps) {
        if (step->isEnabled() && step->getSelectedAlgorithm())
            toRun.append(step);
    }
    int done = 0;
    int failed = 0;
    Q_EMIT updateProgress(0);
    for (ProcessingStep* step : toRun) {
        // Cancelling takes effect between steps here; an algorithm gets this job as its thread
        // argument. A cancelled run returns below without saving.
        if (isProcessCanceled())
            break;
        Q_EMIT startProcess(step->objectName());
        // A failed step does not stop the chain: the later ones still run, and the number of
        // failures is in the final message.
        if (!step->getSelectedAlgorithm()->process(m_model, this)) {
            ++failed;
            W5DB_LOG(zk::db::detail::log_warning,
                QStringLiteral("%1 failed on %2").arg(step->objectName(), m_model->getFilePath()));
        }
        ++done;
        // Three steps report 33, 66 and 100. Failed steps count as done.
        Q_EMIT updateProgress(done * 100 / int(toRun.size()));
    }
    if (isProcessCanceled()) {
        Q_EMIT message(tr("Canceled"));
        return;
    }
    // With no step run there is nothing new to save, and the run still ends with "Done".
    if (done > 0 && !m_model->save(false)) {
        Q_EMIT message(tr("Cannot save %1").arg(m_model->getFilePath()));
        return;
    }
    Q_EMIT message(failed == 0 ? tr("Done") : tr("%1 step(s) failed").arg(failed));
}

// ---- PreProcessorItem ----

PreProcessorItem::PreProcessorItem(UnstructuredPointCloud* cloud, bool ownsCloud)
    : Processor(cloud, ownsCloud)
{
    setDefaultSteps();
}

PreProcessorItem::~PreProcessorItem() = default;
