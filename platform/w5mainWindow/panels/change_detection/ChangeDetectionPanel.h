#pragma once

#include <W5MainWindow/Recipe.h>
#include <W5MainWindow/w5mainWindow_export.h>

#include <W5Core/PluginInterfaces/i_change_detection_analyzer.h>

#include <QImage>
#include <QSize>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class DoubleAdaptedLineEdit;
class GridPointCloudItem;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QThread;
class RecipyDropWidget;

// The recipe panel of change detection. The user drops (or takes from the selection) one grid cloud
// of the project, chooses one of its layers of one value per point as the inspection layer and sets
// the processor's parameters; "Compute" runs the processor that the change-detection factory of the
// extension system makes: the processor copies what it reads of the cloud (the visible points, their
// normals, radii and inspection values) on the GUI thread, then a thread of its own runs the other
// operations one after the other on those copies alone, so that the cloud can be changed or removed
// meanwhile (a cancel stops the running operation too, within its neighbour search and its
// supervoxel clustering). The whole grid is the one target area,
// nothing is masked and the colour scale is the panel's default one. The change image and the
// statistics table show the result; the image can be saved beside the project, the table copied as
// text. Every refusal is shown as a message and in the panel's status line.
class W5MAINWINDOW_EXPORT ChangeDetectionPanel : public IBaseRecipyWidget
{
    Q_OBJECT
public:
    // Operations of a computation, in their order; the progress bar counts the finished ones.
    enum Step : int { Prepare = 0, LoadInspection = 1, Thresholds = 2, ChangeMap = 3, Statistics = 4, StepCount = 5 };
    Q_ENUM(Step)

    explicit ChangeDetectionPanel(QWidget* parent = nullptr);
    ~ChangeDetectionPanel() override;

    // The first grid cloud among the selected items becomes the panel's cloud.
    bool itemAccepted() override;
    // A running computation is cancelled; the cloud is let go.
    void recipyWindowClosing() override;

    // Binds the cloud (null lets go) and lists its inspection layers; false, with a message, when
    // the cloud's data cannot be read.
    bool setCloud(GridPointCloudItem* cloud);
    GridPointCloudItem* cloud() const;
    // The cloud's layers of one float per point that may hold a change, in the cloud's order: every
    // such layer but the standard ones that measure something else (normals, radii, curvature,
    // reflectance, range, confidence, ambient light, times and the like). Only a layer of distances
    // is chosen for the user; without one no layer is.
    QStringList inspectionLayers() const;
    QString inspectionLayer() const;
    // False when the cloud has no such layer listed.
    bool setInspectionLayer(const QString& name);

    // Starts a computation. False, with a message, when it is refused before it starts; otherwise
    // computationFinished follows.
    bool compute();
    bool isComputing() const;
    // Asks the running computation to stop; the last result of the same cloud stays shown.
    void cancel();

    // The last computation's result, in the cloud's grid (one pixel per cell, transparent where
    // nothing changed); null before the first success and after a refused or failed computation.
    const QImage& changeImage() const { return m_changeImage; }
    const std::vector<change_detection::area_statistics>& statistics() const { return m_statistics; }
    // The statistics table as tab-separated lines, the header line first; empty without a result.
    QString statisticsText() const;
    void copyStatistics() const;
    // Writes the change image as PNG into the project's folder, named after the cloud and never over
    // an existing file; the path, or empty with a message when there is no project file, no result or
    // the file cannot be written.
    QString saveChangeImage();
    // The last message of the status line.
    QString statusText() const;

    // The two-sided scale of every computation: see its description.
    static change_detection::color_lut defaultColorScale();
    static QString colorScaleDescription();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // After each computation that started: true with a result, false when refused or cancelled.
    void computationFinished(bool success);

private:
    struct run;

    void refuse(const QString& text);
    void setStatus(const QString& text);
    void listLayers();
    void showParameters();
    void setComputing(bool computing);
    void stepStarted(int step);
    void runEnded();
    void clearResult();
    void showResult();
    void showImage();
    void fillTable();
    QString lengthText(double metres) const;

    QPointer<GridPointCloudItem> m_cloud;
    std::unique_ptr<i_change_detection> m_processor;
    std::shared_ptr<run> m_run;
    QThread* m_thread = nullptr;
    QImage m_changeImage;
    std::vector<change_detection::area_statistics> m_statistics;
    QPointer<GridPointCloudItem> m_resultCloud;
    QString m_resultCloudName;

    RecipyDropWidget* m_drop;
    QComboBox* m_layer;
    QSpinBox* m_minPoints;
    QSpinBox* m_neighbours;
    DoubleAdaptedLineEdit* m_resolution;
    DoubleAdaptedLineEdit* m_registrationError;
    QPushButton* m_compute;
    QPushButton* m_cancel;
    QProgressBar* m_progress;
    QLabel* m_status;
    QLabel* m_image;
    QPushButton* m_saveImage;
    QTableWidget* m_table;
    QPushButton* m_copy;
    QTabWidget* m_results;
    QSize m_shownSize;
};
