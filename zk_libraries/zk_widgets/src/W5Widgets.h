#pragma once

#include <zk_widgets/zk_widgets_export.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QColor>
#include <QCoreApplication>
#include <QDomDocument>
#include <QDomElement>
#include <QFont>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QPen>
#include <QRectF>
#include <QSize>
#include <QStringList>

class ModelItem;
class QAbstractButton;
class QLayout;
class QScreen;
class QWidget;

// Static helpers used by nearly every dialog: scaling of sizes designed for a 1920 × 1200 screen to
// the primary screen's available area, the standard modal boxes, ask-to-save-then-unload, XML nodes
// for colours, pens and rectangles, and the registration-transform and translation texts of the
// clipboard. GUI thread only; the screen state is computed on first use.
class ZK_WIDGETS_EXPORT W5Widgets
{
    Q_DECLARE_TR_FUNCTIONS(W5Widgets)

public:
    W5Widgets() = delete;

    // A 16-character tag followed by "_Registration_Transform_Offset:", marking clipboard text that
    // carries a registration transform.
    static const QString REGISTRATION_TRANSFORM_CODE;

    // Screen state.
    static void setOriginalScreenResoultion(const QSize& size);
    static void restoreOriginalScreenResolutionToDefault();
    static QSize originalScreenResolution();
    static int screenWidth();
    static int screenHeight();
    static int screenWidthMM();
    static int screenHeightMM();
    static double getHScale();
    static double getVScale();
    static int getDPI();
    static QScreen* widget_screen(const QWidget* widget);
    static double widget_logical_dpi(const QWidget* widget);

    // Scaling of numbers and fonts (rounded like qRound).
    static int scaleH(const int& value);
    static int scaleV(const int& value);
    static int hMMsToPixels(const int& mm);
    static int vMMsToPixels(const int& mm);
    static QFont scaleFont(const QFont& font);

    // Scaling applied to widgets, layouts and buttons.
    static void makeLiquidButtonIcons(const QList<QAbstractButton*>& buttons);
    static void makeLiquidLayoutSpacingMargins(QLayout* layout);
    static void makeLiquidLayoutsSpacingMargins(QList<QLayout*> layouts);
    static void makeLiquidMinimumSizeOfWidgets(QList<QWidget*> widgets);
    static void makeLiquidWidgetFonts(const QList<QWidget*>& widgets);
    static void setFontToWidgetList(QList<QWidget*> widgets, const QFont& font);
    static void setLayoutSpacingMargins(QLayout* layout, int spacing, int margin);
    static void setLayoutSpacingMarginsMM(QLayout* layout, int spacing, int margin);
    static void setLayoutsSpacingMargins(QList<QLayout*> layouts, int spacing, int margin);
    static void setLayoutsSpacingMarginsMM(QList<QLayout*> layouts, int spacing, int margin);
    static void setLiquidMinimumHeightWidgets(QList<QWidget*> widgets, const int& h);
    static void setLiquidMinimumSizeWidgets(QList<QWidget*> widgets, const int& w, const int& h);
    static void resizeButtonIcon(QAbstractButton* button, int w, int h);
    static void resizeButtonIconMM(QAbstractButton* button, int w, int h);
    static void resizeButtonIcons(QList<QAbstractButton*> buttons, int w, int h);
    static void resizeButtonIconsMM(QList<QAbstractButton*> buttons, int w, int h);

    // Window geometry against the available screen area; positions are screen coordinates.
    static void centerWidget(QWidget* widget);
    static void resizeWidget(QWidget* widget, double fraction);
    static void centerResizeWidget(QWidget* widget, double fraction);
    static void centerResizeWidgetWidth(QWidget* widget, const double& fraction);
    static void centerResizeWidgetHeight(QWidget* widget, const double& fraction);
    static void liquidPositionWidget(QWidget* widget, double fx, double fy);

    // Standard modal boxes; the given widget lends its font to the box.
    static void informationDialog(QWidget* parent, const QString& title, const QString& text);
    static void warningDialog(QWidget* parent, const QString& title, const QString& text);
    static void criticalDialog(QWidget* parent, const QString& title, const QString& text);
    static QMessageBox::StandardButton questionDialog(QWidget* parent, const QString& title,
        const QString& text, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton);
    // The index in labels of the clicked button, or -1.
    static int customButtonsDialog(
        QWidget* widget, const QString& title, const QString& text, const QStringList& labels);
    // An invalid colour when the user cancels.
    static QColor liquidGetColor(QRgb initial, QWidget* widget);
    // An empty text when the user cancels.
    static QString liquidInputDialog_getText(
        QWidget* widget, const QString& title, const QString& label, QLineEdit::EchoMode mode);
    static QString toolBarTooltip(const QString& title, const QString& text);

    // Asks whether to save a modified model, saves on Yes and unloads. A model whose save failed
    // stays loaded, so its changes are not lost.
    static void askToSaveIfModified_unload(ModelItem* item, const QString& title);
    // The same with "Yes to all" remembered in the flag that the caller passes to every call.
    static void askToSaveIfModified_unload(ModelItem* item, const QString& title, bool& yesToAll);

    // XML nodes; the element is made by the document and returned, the caller appends it.
    static QDomElement createColorNode(const QColor& color, QDomDocument& doc);
    static QDomElement createPenNode(const QPen& pen, QDomDocument& doc);
    static QDomElement createRectangleNode(const QRectF& rect, QDomDocument& doc);
    static bool parseQColorXML(QDomElement element, QColor& color);
    static bool parseQPenXML(QDomElement element, QPen& pen);
    static bool parseQRectFXML(QDomElement element, QRectF& rect);
    static QString penStyleToString(Qt::PenStyle style);
    static Qt::PenStyle penStyleFromString(const QString& text);

    // Clipboard and text transforms.
    static bool getRegistrationTransform(const QString& text,
        Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>& transform, Eigen::Vector3d& offset);
    static bool getTranslationFromString(const QString& text, Eigen::Vector3d& v);
    // Throws the translated message as a QString when the clipboard holds no translation.
    static bool getTranslationFromClipboard(Eigen::Vector3d& v);

private:
    static void init();
    static void checkInit();
};
