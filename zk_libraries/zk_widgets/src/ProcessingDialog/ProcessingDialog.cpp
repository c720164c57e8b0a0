/*
 * A modal-style batch window for pre-processing point clouds: the upper data is a table of files,
 * one Processor per row, and a second table shows the steps of one of them. An edit to a step is
 * not kept in the table but written through to the matching steps of all selected processors, and
 * the parameter browser works on their algorithm items directly. A run takes every row, selected
 * or not: questions first, then saving, then reloading of the clouds, then the process manager's
 * thread. The controls are locked until that thread reports its end. The dialog owns its
 * processors, while table items and browser hold plain pointers into them.
 */
#include "ProcessingDialog.h"

#include "ProcessingDialog/StepDelegate.h"
#include "QFileDialogEx.h"
#include "W5Widgets.h"
#include "zk_widgets_log.h"

#include "ui_ProcessingDialog.h"

#include <W5Core/Application.h>
#include <W5Core/ThreadSafeMsgBox.h>
#include <W5Core/File.h>
#include <W5Core/GridPointCloud.h>
#include <W5Core/PointCloud.h>
#include <W5Core/ProcessManager.h>
#include <W5Db/Preprocessing.h>
#include <W5Db/Processor.h>

#include <QCoreApplication>
#include <QDomDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>

namespace {

// The files table keeps its processor as a pointer in the UserRole of column 0. A null item, or
// one that holds something else, gives null, so callers need only one check.
Processor* processor_of(const QTableWidgetItem* item)
{
    return item ? item->data(Qt::UserRole).value<Processor*>() : nullptr;
}

// Both cells of a row in the steps table carry the same step pointer, so this works whichever
// column is current.
ProcessingStep* step_of(const QTableWidgetItem* item)
{
    return item ? item->data(Qt::UserRole).value<ProcessingStep*>() : nullptr;
}

// Steps that share a step name and an algorithm name are edited together across processors.
QString step_key(const ProcessingStep* step)
{
    // An empty key stands for no step or no selected algorithm; callers must test for it before
    // comparing, or two steps without an algorithm would count as equal.
    const AlgorithmItem* algorithm = step ? step->getSelectedAlgorithm() : nullptr;
    return algorithm ? step->xmlNodeName() + algorithm->xmlNodeName() : QString();
}

int hardware_threads()
{
    // The standard lets hardware_concurrency return 0 when the number is unknown; the manager then
    // gets one thread instead of none.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

} // namespace

// The progress monitor is built from the manager's raw pointer, so the manager must be initialised
// before it.
ProcessingDialog::ProcessingDialog(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint)
    , m_processManager(std::make_unique<ProcessManager>(hardware_threads()))
    , m_progressMonitor(std::make_unique<JobProgressMonitor>(m_processManager.get()))
    , m_ui(std::make_unique<Ui::ProcessingDialogClass>())
    , m_fileFilterName(GridPointCloud::fileFilterName())
{
    m_ui->setupUi(this);
    // Puts the controls into their idle state: Start enabled, Stop disabled. The files table is
    // still empty here, so the progress bar loop has nothing to do.
    processFinished();

    connect(
        m_ui->buttonStopProcess, &QPushButton::clicked, m_processManager.get(), &ProcessManager::stopManager);
    // The signal is emitted from the manager's own thread, while the dialog lives in the GUI
    // thread; the default connection type queues the call, so processFinished may touch widgets.
    connect(m_processManager.get(), &QThread::finished, this, &ProcessingDialog::processFinished);

    m_stepDelegate = new StepDelegate(m_ui->tableSteps);
    m_ui->tableSteps->setItemDelegate(m_stepDelegate);
    connect(m_stepDelegate, &StepDelegate::comboChanged, this, &ProcessingDialog::stepAlgorithmChanged);
    m_ui->tableSteps->resizeColumnsToContents();

    m_parameterBrowser = new PropertyBrowser(m_ui->groupBoxParameters);
    m_parameterBrowser->setItemLabelVisible(false);
    m_parameterBrowser->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* parameters = new QVBoxLayout(m_ui->groupBoxParameters);
    parameters->addWidget(m_parameterBrowser);

    connect(
        m_ui->tableSteps, &QTableWidget::itemSelectionChanged, this, &ProcessingDialog::stepSelectionChanged);
    connect(m_ui->tableSteps, &QTableWidget::itemChanged, this, &ProcessingDialog::stepChanged);
    connect(m_ui->tableFiles, &QTableWidget::itemClicked, this, &ProcessingDialog::setCurrentItem);

    m_ui->parallelOrSerialProcWidget->hide();
    // The hub only supplies the starting value. From here on the check box itself is the setting
    // that useBackup() reads.
    m_ui->checkUseBackup->setChecked(PreprocessingSettingsHub::instance().useBackup());
}

// Order matters throughout: the run ends first, then the views let go of their pointers, then the
// processors are deleted, and the manager goes after them.
ProcessingDialog::~ProcessingDialog()
{
    // A run still going uses the processors; stop it before they go.
    if (m_processManager->isRunning()) {
        m_processManager->stopManager();
        // Waiting in slices of 50 ms keeps this thread's events moving. A worker that waits for an
        // answer from the GUI thread would otherwise never end, and neither would a plain wait().
        while (!m_processManager->wait(50)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
    }
    // From here the tables are taken apart, so the end of the run must no longer call
    // processFinished.
    disconnect(m_processManager.get(), nullptr, this, nullptr);
    // The steps table and the browser point into the processors: empty them first, silently, so that
    // no selection change reaches a deleted step.
    {
        const QSignalBlocker blocker(m_ui->tableSteps);
        m_ui->tableSteps->clear();
    }
    if (m_parameterBrowser) {
        m_parameterBrowser->setSelectedItems({});
    }
    for (int row = 0; row < m_ui->tableFiles->rowCount(); ++row) {
        delete processorAt(row);
    }
    m_processManager.reset();
    m_progressMonitor.reset();
    delete m_parameterBrowser.data();
}

int ProcessingDialog::rowCount() const
{
    return m_ui->tableFiles->rowCount();
}

// Gives null for a row outside the table as well, because QTableWidget::item returns null there.
Processor* ProcessingDialog::processorAt(int row) const
{
    return processor_of(m_ui->tableFiles->item(row, 0));
}

bool ProcessingDialog::isRunning() const
{
    return m_processManager->isRunning();
}

// Takes ownership: the processor is deleted when its row is removed or when the dialog is
// destroyed. It must not be null. Its steps are loaded before the row appears, so a click on the
// row finds them ready.
void ProcessingDialog::addProcessor(Processor* processor)
{
    processor->loadStepsFromModel();
    QTableWidget* table = m_ui->tableFiles;
    const int row = table->rowCount();
    table->insertRow(row);

    auto* name = new QTableWidgetItem(W5File::getBasename(processor->getFilename()));
    // Leaving out ItemIsEditable keeps the displayed name from being changed by a double click.
    name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    name->setData(Qt::UserRole, QVariant::fromValue(processor));
    table->setItem(row, 0, name);

    auto* state = new QLabel(tr("Ready"));
    state->setAlignment(Qt::AlignCenter);
    table->setCellWidget(row, 1, state);
    auto* progress = new QProgressBar;
    progress->setValue(0);
    progress->setAlignment(Qt::AlignCenter);
    table->setCellWidget(row, 2, progress);

    // The processor reports through signals only and knows nothing of the table. Qt drops these
    // connections when either end is destroyed, so removing a row needs no disconnect.
    connect(processor, &W5Thread::startProcess, state, &QLabel::setText);
    connect(processor, &W5Thread::message, state, &QLabel::setText);
    connect(processor, &W5Thread::updateProgress, progress, &QProgressBar::setValue);

    table->resizeColumnsToContents();
    table->setColumnWidth(1, 100);
    table->setColumnWidth(2, 200);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
}

// Returns null if the file cannot be loaded. The new processor is not in the table yet; it belongs
// to the caller until it is given to addProcessor.
Processor* ProcessingDialog::loadModel(const QString& path)
{
    UnstructuredPointCloud* cloud = UnstructuredPointCloud::load_from_xml_file(path);
    return cloud ? new PreProcessorItem(cloud, true) : nullptr;
}

// The steps table follows clicks, not the current cell, so it is filled by an explicit call.
// selectAll comes last because setCurrentCell changes the selection; with all rows selected, the
// first edit reaches every file.
void ProcessingDialog::initStepTableAndSelectAllItems()
{
    if (m_ui->tableFiles->rowCount() == 0) {
        return;
    }
    m_ui->tableFiles->setCurrentCell(0, 0);
    setCurrentItem(m_ui->tableFiles->item(0, 0));
    m_ui->tableFiles->selectAll();
}

// Rebuilds the steps table from the processor in the item's row. Null empties the table and
// disables the steps group. It must be called again whenever a processor's steps are replaced,
// since the rows point to the step objects.
void ProcessingDialog::setCurrentItem(QTableWidgetItem* item)
{
    QTableWidget* steps = m_ui->tableSteps;
    // The browser may still show algorithm items of the processor displayed before, so it is
    // emptied before the rows change.
    m_parameterBrowser->setSelectedItems({});
    steps->setUpdatesEnabled(false);
    {
        // Filling in texts and check marks would emit itemChanged for each cell and send
        // half-built rows through stepChanged to the selected processors.
        const QSignalBlocker blocker(steps);
        steps->clear();
        steps->setRowCount(0);
        steps->setColumnCount(2);
        steps->setHorizontalHeaderLabels({ tr("Type"), tr("Algorithm") });
        const Processor* processor = item ? processorAt(item->row()) : nullptr;
        if (processor) {
            // Rows follow the order of steps() without gaps, so a row number is also a step index.
            // stepAlgorithmChanged relies on this.
            for (ProcessingStep* step : processor->steps()) {
                const int row = steps->rowCount();
                steps->insertRow(row);
                auto* type = new QTableWidgetItem(step->objectName());
                type->setFlags(type->flags() | Qt::ItemIsUserCheckable);
                type->setCheckState(step->isEnabled() ? Qt::Checked : Qt::Unchecked);
                type->setData(Qt::UserRole, QVariant::fromValue(step));
                steps->setItem(row, 0, type);
                const AlgorithmItem* algorithm = step->getSelectedAlgorithm();
                auto* choice = new QTableWidgetItem(algorithm ? algorithm->objectName() : QString());
                choice->setData(Qt::UserRole, QVariant::fromValue(step));
                steps->setItem(row, 1, choice);
            }
            steps->resizeColumnsToContents();
        }
    }
    m_ui->groupBoxSteps->setEnabled(item != nullptr);
    steps->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    steps->setUpdatesEnabled(true);
}

QList<int> ProcessingDialog::selectedRows() const
{
    QList<int> rows;
    // Qt's selectedRows() returns only rows whose cells are all selected, in no promised order,
    // hence the sort below. Callers get rows from top to bottom.
    for (const QModelIndex& index : m_ui->tableFiles->selectionModel()->selectedRows()) {
        rows.append(index.row());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

QList<Processor*> ProcessingDialog::selectedProcessors() const
{
    QList<Processor*> processors;
    for (const int row : selectedRows()) {
        if (Processor* p = processorAt(row)) {
            processors.append(p);
        }
    }
    return processors;
}

// The topmost selected row, used to refresh the steps table after the steps of several processors
// were replaced at once.
QTableWidgetItem* ProcessingDialog::firstSelectedItem() const
{
    const QList<int> rows = selectedRows();
    return rows.isEmpty() ? nullptr : m_ui->tableFiles->item(rows.first(), 0);
}

// Sets the choice on the displayed step, then passes it on to the selected processors by row and
// algorithm name. With row 2 current, each selected processor has its third step changed; one with
// only two steps is skipped, as 2 < 2 is false.
void ProcessingDialog::stepAlgorithmChanged(int algorithmIndex)
{
    QTableWidgetItem* current = m_ui->tableSteps->currentItem();
    ProcessingStep* step = step_of(current);
    if (!step) {
        return;
    }
    const QList<AlgorithmItem*> algorithms = step->algorithmItems();
    // An index outside the list leaves the step's present algorithm in place, which is then still
    // passed on to the other processors.
    if (algorithmIndex >= 0 && algorithmIndex < algorithms.size()) {
        step->setCurrent(algorithms.at(algorithmIndex)->xmlNodeName());
    }
    if (const AlgorithmItem* algorithm = step->getSelectedAlgorithm()) {
        const int row = current->row();
        for (Processor* processor : selectedProcessors()) {
            // Matching goes by position here and not by step_key: the key contains the algorithm
            // name, which has just changed on one side only.
            const QList<ProcessingStep*> steps = processor->steps();
            if (row < steps.size()) {
                steps.at(row)->setCurrent(algorithm->xmlNodeName());
            }
        }
    }
    // The new algorithm has other parameters and another key, so the browser's items are gathered
    // again.
    stepSelectionChanged();
}

// Collects the algorithm items with the current step's key from all selected processors and hands
// them to the browser as one group. A processor whose same step uses another algorithm is left
// out, as its parameters would not match. With an empty key the browser keeps what it shows.
void ProcessingDialog::stepSelectionChanged()
{
    const QString key = step_key(step_of(m_ui->tableSteps->currentItem()));
    if (key.isEmpty()) {
        return;
    }
    QList<TreeItem*> items;
    for (Processor* processor : selectedProcessors()) {
        for (ProcessingStep* step : processor->steps()) {
            if (step_key(step) == key) {
                items.append(step->getSelectedAlgorithm());
            }
        }
    }
    m_parameterBrowser->setSelectedItems(items);
    m_ui->groupBoxParameters->setEnabled(true);
}

// Reacts to the check mark only: the guard drops changes made while the table is being refilled,
// and changes in the algorithm column.
void ProcessingDialog::stepChanged(QTableWidgetItem* item)
{
    if (!m_ui->tableSteps->updatesEnabled() || !item || item->column() != 0
        || !(item->flags() & Qt::ItemIsUserCheckable)) {
        return;
    }
    const QString key = step_key(step_of(item));
    if (key.isEmpty()) {
        return;
    }
    // A partly checked box counts as enabled too.
    const bool enabled = item->checkState() != Qt::Unchecked;
    // Only steps with the same algorithm follow the check mark. If one selected file uses a
    // different algorithm for this step, its step stays as it was.
    for (Processor* processor : selectedProcessors()) {
        for (ProcessingStep* step : processor->steps()) {
            if (step_key(step) == key) {
                step->setEnabled(enabled);
            }
        }
    }
}

// Writes to the table only. Each changed check mark emits itemChanged, and stepChanged carries it
// to the processors.
void ProcessingDialog::setAllChecks(Qt::CheckState state)
{
    for (int row = 0; row < m_ui->tableSteps->rowCount(); ++row) {
        if (QTableWidgetItem* item = m_ui->tableSteps->item(row, 0)) {
            item->setCheckState(state);
        }
    }
}

void ProcessingDialog::on_buttonSelectAll_clicked()
{
    setAllChecks(Qt::Checked);
}

void ProcessingDialog::on_buttonDeselectAll_clicked()
{
    setAllChecks(Qt::Unchecked);
}

void ProcessingDialog::on_buttonRemoveModel_clicked()
{
    QList<int> rows = selectedRows();
    // Sorting through reverse iterators gives descending order. With rows 1 and 3 selected, 3 goes
    // first; removing 1 first would turn row 3 into row 2, and the wrong file would be removed.
    std::sort(rows.rbegin(), rows.rend());
    for (const int row : rows) {
        // Read before removeRow, which destroys the item that holds the pointer.
        Processor* processor = processorAt(row);
        m_ui->tableFiles->removeRow(row);
        delete processor;
    }
    // The steps table may still list steps of a deleted processor, so it is emptied.
    setCurrentItem(nullptr);
}

void ProcessingDialog::on_pushResetDefault_clicked()
{
    for (Processor* processor : selectedProcessors()) {
        processor->setDefaultSteps();
    }
    if (QTableWidgetItem* first = firstSelectedItem()) {
        // The rows still describe the steps from before the reset; filling the table again shows
        // the new ones.
        setCurrentItem(first);
    }
}

// Looks up the folder under the key from the file filter name, so load and save dialogs start in
// the same place. Without an application object the path is empty.
QString ProcessingDialog::parameterFolder() const
{
    const zk_application* app = zk_application::instance();
    return app ? app->getFolderPath(m_fileFilterName.openFolder()) : QString();
}

void ProcessingDialog::on_loadParamsButton_clicked()
{
    const QString path = QFileDialogEx::getOpenFileName(
        this, tr("Load parameters"), parameterFolder(), tr("XML file (*.xml)"));
    if (path.isEmpty()) {
        return;
    }
    const QDomDocument document = W5File::readFileXML(path);
    if (document.isNull()) {
        return;
    }
    // Finds the steps at any depth and does not compare the root element's name with the
    // processor's.
    const QDomNodeList nodes = document.elementsByTagName(QStringLiteral("Step"));
    if (nodes.isEmpty()) {
        ZKW_LOG(warning, tr("The file %1 holds no processing steps.").arg(path));
        return;
    }
    // Every processor's new steps are built first; a step the file cannot describe changes nothing.
    QList<std::pair<Processor*, QList<ProcessingStep*>>> replacements;
    // One failure stops the whole load. The inner loop tests this flag as well, so processors
    // after the failing one only get empty lists.
    bool complete = true;
    for (Processor* processor : selectedProcessors()) {
        QList<ProcessingStep*> steps;
        for (int i = 0; i < nodes.size() && complete; ++i) {
            // Each processor builds its own step objects from the same XML nodes; steps are never
            // shared between processors.
            ProcessingStep* step = processor->createStep(nodes.at(i).toElement());
            if (step) {
                steps.append(step);
            } else {
                complete = false;
            }
        }
        replacements.append({ processor, steps });
    }
    if (!complete) {
        for (auto& [processor, steps] : replacements) {
            // The new steps were not added to a processor yet, so they are still owned here and
            // must be deleted.
            qDeleteAll(steps);
        }
        const QString text = tr("The processing steps of %1 cannot be read.").arg(path);
        ZKW_LOG(error, text);
        ZKW_LOG(user_error, text);
        return;
    }
    // The rows point to the old steps, so they go before the processors are cleared.
    m_ui->tableSteps->clear();
    for (auto& [processor, steps] : replacements) {
        processor->clear();
        for (ProcessingStep* step : steps) {
            processor->addStep(step);
        }
    }
    if (QTableWidgetItem* first = firstSelectedItem()) {
        setCurrentItem(first);
    }
}

void ProcessingDialog::on_saveParamsButton_clicked()
{
    const QList<Processor*> processors = selectedProcessors();
    // A parameter file describes the steps of one processor, so with none or several selected
    // there is no single set to write.
    if (processors.size() != 1) {
        return;
    }
    const QString path = QFileDialogEx::getSaveFileName(
        this, tr("Save parameters"), parameterFolder(), tr("XML file (*.xml)"));
    if (path.isEmpty()) {
        return;
    }
    const Processor* processor = processors.first();
    QDomDocument document;
    document.appendChild(document.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version='1.0' encoding='utf-8'")));
    QDomElement root = document.createElement(processor->xmlNodeName());
    document.appendChild(root);
    for (const ProcessingStep* step : processor->steps()) {
        root.appendChild(step->appendStepNode(document));
    }
    // Written through a temporary file: a failed write never leaves half a parameter file behind.
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::Text);
    if (written) {
        // Evaluated from left to right: commit() replaces the target file only after write and
        // flush have succeeded. On an earlier failure the QSaveFile drops its temporary file when
        // it goes out of scope.
        written = file.write(document.toByteArray(4)) >= 0 && file.flush() && file.commit();
    }
    if (!written) {
        const QString text = tr("Cannot write file %1:\n%2.").arg(path, file.errorString());
        ZKW_LOG(error, text);
        ZKW_LOG(user_error, text);
    }
}

// Asks only; nothing is changed here. An empty result means the user stopped the run, Keep means
// go on without saving, Save means saveBeforeRun must follow. A missing or unmodified model gives
// Keep without a question.
std::optional<ProcessingDialog::ModelChoice> ProcessingDialog::askBeforeRun(Processor* processor)
{
    const Model* model = processor->getModel();
    if (!model || !model->isModified()) {
        return ModelChoice::Keep;
    }
    const QString title = tr("Grid Preprocessing");
    if (useBackup()) {
        QMessageBox box(QMessageBox::Warning, title,
            tr("%1 is modified in memory and you have selected to use the backup data, the current "
               "model in memory will be lost!\nProceed or stop here to change settings?")
                .arg(model->getFilePath()),
            QMessageBox::NoButton, this);
        QPushButton* proceed = box.addButton(tr("Proceed"), QMessageBox::AcceptRole);
        QPushButton* stop = box.addButton(tr("Stop"), QMessageBox::RejectRole);
        box.setDefaultButton(proceed);
        box.exec();
        // A box closed without a button counts as Stop, so modified data is given up only after an
        // explicit Proceed.
        if (box.clickedButton() == stop || box.clickedButton() == nullptr) {
            return std::nullopt;
        }
        return ModelChoice::Keep;
    }
    const auto answer = QMessageBox::warning(this, title,
        tr("%1 is modified in memory and must be unloaded before proceeding.\nSave it now?")
            .arg(model->getFilePath()),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    switch (answer) {
    case QMessageBox::Yes:
        return ModelChoice::Save;
    case QMessageBox::No:
        return ModelChoice::Keep;
    // Covers Cancel and also closing the box, which Qt reports as Cancel here.
    default:
        return std::nullopt;
    }
}

// Returns false only when a save fails, after telling the user. Without a model there is nothing
// to save, which counts as success.
bool ProcessingDialog::saveBeforeRun(Processor* processor)
{
    Model* model = processor->getModel();
    if (model && !model->save(false)) {
        QMessageBox::warning(this, tr("Grid Preprocessing"),
            tr("Unable to save %1").arg(model->getFilePath()), QMessageBox::Ok);
        return false;
    }
    return true;
}

// Brings the model to the state the run starts from. Unsaved changes are lost at the unload, so
// askBeforeRun and, if chosen, saveBeforeRun must come first. A model that is no point cloud is
// only unloaded.
void ProcessingDialog::prepareForRun(Processor* processor)
{
    Model* model = processor->getModel();
    auto* cloud = qobject_cast<UnstructuredPointCloud*>(model);
    if (model) {
        model->unload();
    }
    if (cloud) {
        if (useBackup()) {
            if (cloud->loadBackup(true)) {
                // The points have just been replaced by those of the backup, so the bounding box
                // is computed again before saving.
                cloud->computeBoundingBox();
                cloud->save(true);
            } else {
                ZKW_LOG(
                    warning, tr("%1 has no backup; its stored points are used.").arg(cloud->getFilePath()));
                // Without a usable backup the run goes on from the stored points, and these are
                // backed up now, as in the branch for an unticked box.
                cloud->backupPoints();
            }
        } else {
            cloud->backupPoints();
        }
    }
    processor->setUseBackup(useBackup());
}

// The text is shown as a yes/no question before every run; an empty text turns the question off.
void ProcessingDialog::setStartConfirmation(const QString& text)
{
    m_startConfirmation = text;
}

// The same steps as in a started run, for a single processor: ask, save if wanted, prepare. On
// false, prepareForRun has not been called, so the model was not unloaded.
bool ProcessingDialog::validProcessor(Processor* processor)
{
    const std::optional<ModelChoice> choice = askBeforeRun(processor);
    if (!choice || (*choice == ModelChoice::Save && !saveBeforeRun(processor))) {
        return false;
    }
    prepareForRun(processor);
    return true;
}

void ProcessingDialog::on_buttonStartProcess_clicked()
{
    if (!m_ui->ParallelProcessingButton->isChecked() && !m_ui->SerialProcessingButton->isChecked()) {
        QMessageBox::warning(
            this, tr("Warning"), tr("Please select either serial or parallel processing."), QMessageBox::Ok);
        return;
    }
    if (!m_startConfirmation.isEmpty()
        && ThreadSafeMsgBox::warning(this, windowTitle(), m_startConfirmation, QMessageBox::Yes | QMessageBox::No,
               QMessageBox::Yes)
            != QMessageBox::Yes) {
        return;
    }
    QList<Processor*> processors;
    for (int row = 0; row < rowCount(); ++row) {
        if (Processor* p = processorAt(row)) {
            processors.append(p);
        }
    }
    // Every question is asked before any model is touched, so a refusal leaves all models as they were.
    QList<ModelChoice> choices;
    for (Processor* processor : processors) {
        const std::optional<ModelChoice> choice = askBeforeRun(processor);
        if (!choice) {
            return;
        }
        choices.append(*choice);
    }
    // Saving is a separate pass before any unload. If the third of five models cannot be saved,
    // the run ends here with the first two saved and all five still in memory.
    for (int i = 0; i < processors.size(); ++i) {
        if (choices.at(i) == ModelChoice::Save && !saveBeforeRun(processors.at(i))) {
            return;
        }
    }
    for (Processor* processor : processors) {
        prepareForRun(processor);
    }

    // While the worker runs, steps, parameters and rows must not change under it. processFinished
    // enables the same widgets again, so a control added to one list belongs in the other too.
    for (QWidget* control : std::initializer_list<QWidget*> { m_ui->buttonStartProcess, m_ui->buttonClose,
             m_ui->groupBoxManageModels, m_ui->groupBoxSteps, m_ui->groupBoxParameters,
             m_ui->ParallelProcessingButton, m_ui->SerialProcessingButton }) {
        control->setEnabled(false);
    }
    m_ui->buttonStopProcess->setEnabled(true);

    // The same manager serves every run of this dialog, so its list is cleared before the
    // processors are added in table order.
    m_processManager->clear();
    m_processManager->setParallelProcessing(false);
    for (Processor* processor : processors) {
        m_processManager->add(processor);
    }
    m_processManager->start(QThread::InheritPriority);
}

// Also called by the constructor for the idle state. It runs after a stopped run too, so a full
// bar means that the run has ended, not that the file was processed to the end.
void ProcessingDialog::processFinished()
{
    for (QWidget* control : std::initializer_list<QWidget*> { m_ui->buttonStartProcess, m_ui->buttonClose,
             m_ui->groupBoxManageModels, m_ui->groupBoxSteps, m_ui->groupBoxParameters,
             m_ui->ParallelProcessingButton, m_ui->SerialProcessingButton }) {
        control->setEnabled(true);
    }
    m_ui->buttonStopProcess->setEnabled(false);
    for (int row = 0; row < rowCount(); ++row) {
        if (auto* bar = qobject_cast<QProgressBar*>(m_ui->tableFiles->cellWidget(row, 2))) {
            bar->setValue(bar->maximum());
        }
    }
}

// Hides the box only: its check mark still decides useBackup(), so a caller that hides it should
// also set the wanted value.
void ProcessingDialog::setBackupVisible(bool visible)
{
    m_ui->checkUseBackup->setVisible(visible);
}

bool ProcessingDialog::useBackup() const
{
    return m_ui->checkUseBackup->isChecked();
}

void ProcessingDialog::setUseBackup(bool use)
{
    m_ui->checkUseBackup->setChecked(use);
}

void ProcessingDialog::setFileFilterName(const FileFilterName& name)
{
    m_fileFilterName = name;
}

// The base class is not called, because QDialog closes on Escape and presses the default button on
// Enter.
void ProcessingDialog::keyPressEvent(QKeyEvent* event)
{
    // Neither Escape nor Enter may end the dialog while its models are set up; only Close does.
    event->accept();
}

void ProcessingDialog::showEvent(QShowEvent* event)
{
    W5Widgets::centerResizeWidgetHeight(this, 0.92);
    QDialog::showEvent(event);
}
