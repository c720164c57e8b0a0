/*
 * Scales fonts, icons, margins and windows from a reference screen size to the primary screen,
 * asks the user through modal boxes, keeps colours, pens and rectangles as XML, and reads
 * transforms from text. The sizing methods share one screen record, which checkInit fills on first
 * need and a change of reference size refills. Plain sizes pass through scaleH and scaleV,
 * millimetres through hMMsToPixels and vMMsToPixels. The unload methods ask, save through
 * save_item and only then unload. The parsers report failure by returning false, except the
 * clipboard one, which throws.
 */
#include "W5Widgets.h"

#include "parse_pose_from_text.h"
#include "zk_widgets_log.h"

#include <W5Core/Model.h>
#include <W5Db/Items.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QWidget>

#include <cmath>
#include <optional>

namespace {

// Sizes passed to the scaling methods are meant for a screen of this size; an available area of
// exactly 1920 by 1200 gives factors of 1.0.
constexpr QSize default_reference_resolution(1920, 1200);

// Two independent measures live here: the scale factors compare the available area with the
// reference, while the pixels per millimetre describe the physical screen.
struct screen_state
{
    QSize reference = default_reference_resolution;
    std::optional<QRect> available; // absent until the first initialisation
    double hScale = 1.0;
    double vScale = 1.0;
    int widthMM = 0;
    int heightMM = 0;
    // 96 dots per inch over 25.4 mm per inch, about 3.78 pixels per millimetre, until init
    // measures the screen.
    double hPixelsPerMM = 96.0 / 25.4;
    double vPixelsPerMM = 96.0 / 25.4;
};

// A function-local static is built on first use, so callers do not depend on the order in which
// global objects are initialised.
screen_state& state()
{
    static screen_state s;
    return s;
}

void apply_margins(QLayout* layout, int spacing, int margin)
{
    if (!layout) {
        return;
    }
    layout->setSpacing(spacing);
    layout->setContentsMargins(margin, margin, margin, margin);
}

// The widget lends its font to a box it asks through.
void take_font(QWidget* box, const QWidget* fontSource)
{
    if (fontSource) {
        box->setFont(fontSource->font());
    }
}

void show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    take_font(&box, parent);
    box.exec();
}

// Saves the item, telling the user when that fails; the model then stays loaded.
bool save_item(ModelItem* item, const QString& title, const QString& path)
{
    // The callers rely on the result: after false they return without unloading, so the unsaved
    // changes are not lost.
    if (item->save()) {
        return true;
    }
    const QString text = W5Widgets::tr("Unable to save %1").arg(path);
    ZKW_LOG(error, text);
    W5Widgets::warningDialog(QApplication::activeWindow(), title, text);
    return false;
}

// An item without a loaded model counts as unmodified, so no question is asked about it.
bool model_is_modified(const Model* model)
{
    return model && model->isModified();
}

QStringList split_at_white_space(const QString& text)
{
    // The expression is compiled once. Skipping empty parts makes leading, trailing and repeated
    // blanks harmless: "  1 2   3 " gives three tokens.
    static const QRegularExpression separators(QStringLiteral("[\\s\\t]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

} // namespace

// Separates the matrix from the offset in copied text. getRegistrationTransform looks for it
// letter by letter, so text written with another marker is no longer recognised.
const QString W5Widgets::REGISTRATION_TRANSFORM_CODE
    = QStringLiteral("LUMORAVIEWER0001_Registration_Transform_Offset:");

// Scale factors come from the area left free by task bars, pixels per millimetre from the full
// screen. For example, 1920 by 1040 available against the 1920 by 1200 reference gives 1.0 and
// about 0.867, while 1920 full pixels over 480 mm give 4 pixels per millimetre.
void W5Widgets::init()
{
    screen_state& s = state();
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the reference itself is taken as the available area, so both factors become
    // 1.0.
    s.available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), s.reference);
    s.hScale = static_cast<double>(s.available->width()) / s.reference.width();
    s.vScale = static_cast<double>(s.available->height()) / s.reference.height();
    const QRect full = screen ? screen->geometry() : *s.available;
    const QSizeF mm = screen ? screen->physicalSize() : QSizeF();
    s.widthMM = static_cast<int>(mm.width());
    s.heightMM = static_cast<int>(mm.height());
    // A screen that reports no physical size is taken at its logical resolution.
    const double fallback = (screen ? screen->logicalDotsPerInch() : 96.0) / 25.4;
    s.hPixelsPerMM = s.widthMM > 0 ? static_cast<double>(full.width()) / s.widthMM : fallback;
    s.vPixelsPerMM = s.heightMM > 0 ? static_cast<double>(full.height()) / s.heightMM : fallback;
}

// The getters call this before reading the record. It fills the record just once; a later change
// of screen is picked up only when init runs again.
void W5Widgets::checkInit()
{
    if (!state().available) {
        init();
    }
}

// Both sides have to be non-zero, since init divides by them. Widgets that are already scaled keep
// their sizes until they are scaled again.
void W5Widgets::setOriginalScreenResoultion(const QSize& size)
{
    state().reference = size;
    init();
}

void W5Widgets::restoreOriginalScreenResolutionToDefault()
{
    state().reference = default_reference_resolution;
    init();
}

QSize W5Widgets::originalScreenResolution()
{
    return state().reference;
}

int W5Widgets::screenWidth()
{
    checkInit();
    return state().available->width();
}

int W5Widgets::screenHeight()
{
    checkInit();
    return state().available->height();
}

int W5Widgets::screenWidthMM()
{
    checkInit();
    return state().widthMM;
}

int W5Widgets::screenHeightMM()
{
    checkInit();
    return state().heightMM;
}

double W5Widgets::getHScale()
{
    checkInit();
    return state().hScale;
}

double W5Widgets::getVScale()
{
    checkInit();
    return state().vScale;
}

// Derived from the horizontal measure only: 4 pixels per millimetre times 25.4 is 101.6, returned
// as 102.
int W5Widgets::getDPI()
{
    checkInit();
    return qRound(state().hPixelsPerMM * 25.4);
}

QScreen* W5Widgets::widget_screen(const QWidget* widget)
{
    return widget ? widget->screen() : nullptr;
}

double W5Widgets::widget_logical_dpi(const QWidget* widget)
{
    const QScreen* screen = widget_screen(widget);
    // A null widget has no screen and gets the physical resolution of the primary screen instead
    // of a logical one.
    return screen ? screen->logicalDotsPerInch() : getDPI();
}

int W5Widgets::scaleH(const int& value)
{
    return qRound(value * getHScale());
}

// Rounds to the nearest pixel: with a factor of 0.867 a height of 24 becomes 20.8 and so 21.
int W5Widgets::scaleV(const int& value)
{
    return qRound(value * getVScale());
}

// At 4 pixels per millimetre, 5 mm become 20 pixels, independent of the reference resolution.
int W5Widgets::hMMsToPixels(const int& mm)
{
    checkInit();
    return qRound(mm * state().hPixelsPerMM);
}

int W5Widgets::vMMsToPixels(const int& mm)
{
    checkInit();
    return qRound(mm * state().vPixelsPerMM);
}

QFont W5Widgets::scaleFont(const QFont& font)
{
    QFont scaled(font);
    // A font set in pixels reports a point size of -1 and is returned unscaled.
    if (font.pointSizeF() > 0) {
        scaled.setPointSizeF(font.pointSizeF() * getVScale());
    }
    return scaled;
}

// Works on the present icon size, so a second call scales again. The resizeButtonIcons methods
// start from given sizes and can be repeated.
void W5Widgets::makeLiquidButtonIcons(const QList<QAbstractButton*>& buttons)
{
    const double h = getHScale();
    const double v = getVScale();
    for (QAbstractButton* button : buttons) {
        const QSize size = button->iconSize();
        button->setIconSize(QSize(qRound(size.width() * h), qRound(size.height() * v)));
    }
}

void W5Widgets::makeLiquidLayoutSpacingMargins(QLayout* layout)
{
    if (!layout) {
        return;
    }
    // The vertical factor is used for all sides, so equal margins stay equal on a screen of other
    // proportions. As the present values are the input, a repeated call scales them once more.
    const double v = getVScale();
    const QMargins m = layout->contentsMargins();
    layout->setSpacing(qRound(layout->spacing() * v));
    layout->setContentsMargins(
        qRound(m.left() * v), qRound(m.top() * v), qRound(m.right() * v), qRound(m.bottom() * v));
}

void W5Widgets::makeLiquidLayoutsSpacingMargins(QList<QLayout*> layouts)
{
    for (QLayout* layout : layouts) {
        makeLiquidLayoutSpacingMargins(layout);
    }
}

// Also scales what is already set, so it should run once per widget; a minimum of 0 stays 0.
void W5Widgets::makeLiquidMinimumSizeOfWidgets(QList<QWidget*> widgets)
{
    const double h = getHScale();
    const double v = getVScale();
    for (QWidget* widget : widgets) {
        const QSize size = widget->minimumSize();
        widget->setMinimumSize(qRound(size.width() * h), qRound(size.height() * v));
    }
}

// Qt passes a parent's font on to its children, so a child that inherits its font and follows its
// parent in the list would be scaled twice.
void W5Widgets::makeLiquidWidgetFonts(const QList<QWidget*>& widgets)
{
    for (QWidget* widget : widgets) {
        widget->setFont(scaleFont(widget->font()));
    }
}

// Sets the font as given; pass it through scaleFont first if it was chosen for the reference
// screen.
void W5Widgets::setFontToWidgetList(QList<QWidget*> widgets, const QFont& font)
{
    for (QWidget* widget : widgets) {
        widget->setFont(font);
    }
}

// Takes sizes for the reference screen and sets them afresh, so unlike
// makeLiquidLayoutSpacingMargins it can be called repeatedly. A null layout is ignored.
void W5Widgets::setLayoutSpacingMargins(QLayout* layout, int spacing, int margin)
{
    apply_margins(layout, scaleV(spacing), scaleV(margin));
}

// The same with sizes in millimetres, which stay physically equal from screen to screen.
void W5Widgets::setLayoutSpacingMarginsMM(QLayout* layout, int spacing, int margin)
{
    apply_margins(layout, vMMsToPixels(spacing), vMMsToPixels(margin));
}

void W5Widgets::setLayoutsSpacingMargins(QList<QLayout*> layouts, int spacing, int margin)
{
    for (QLayout* layout : layouts) {
        setLayoutSpacingMargins(layout, spacing, margin);
    }
}

void W5Widgets::setLayoutsSpacingMarginsMM(QList<QLayout*> layouts, int spacing, int margin)
{
    for (QLayout* layout : layouts) {
        setLayoutSpacingMarginsMM(layout, spacing, margin);
    }
}

void W5Widgets::setLiquidMinimumHeightWidgets(QList<QWidget*> widgets, const int& h)
{
    const int height = scaleV(h);
    for (QWidget* widget : widgets) {
        widget->setMinimumHeight(height);
    }
}

// Width and height use their own factors, so the proportions may change with the shape of the
// screen.
void W5Widgets::setLiquidMinimumSizeWidgets(QList<QWidget*> widgets, const int& w, const int& h)
{
    const QSize size(scaleH(w), scaleV(h));
    for (QWidget* widget : widgets) {
        widget->setMinimumSize(size);
    }
}

void W5Widgets::resizeButtonIcon(QAbstractButton* button, int w, int h)
{
    button->setIconSize(QSize(scaleH(w), scaleV(h)));
}

// With different pixel densities across and down, each direction is converted by its own, which
// keeps a square icon physically square.
void W5Widgets::resizeButtonIconMM(QAbstractButton* button, int w, int h)
{
    button->setIconSize(QSize(hMMsToPixels(w), vMMsToPixels(h)));
}

void W5Widgets::resizeButtonIcons(QList<QAbstractButton*> buttons, int w, int h)
{
    const QSize size(scaleH(w), scaleV(h));
    for (QAbstractButton* button : buttons) {
        button->setIconSize(size);
    }
}

void W5Widgets::resizeButtonIconsMM(QList<QAbstractButton*> buttons, int w, int h)
{
    const QSize size(hMMsToPixels(w), vMMsToPixels(h));
    for (QAbstractButton* button : buttons) {
        button->setIconSize(size);
    }
}

// Uses the frame, decorations included, so the visible window is centred: an 800 pixel frame on
// 1920 starts at (1920 - 800) / 2 = 560.
void W5Widgets::centerWidget(QWidget* widget)
{
    const QRect frame = widget->frameGeometry();
    widget->move((screenWidth() - frame.width()) / 2, (screenHeight() - frame.height()) / 2);
}

namespace {
// Client size that gives the window, decorations included, the target frame size.
QSize client_size_for_frame(const QWidget* widget, const QSize& frame)
{
    // resize() sets the inner size, hence the subtraction: a 816 by 639 frame around an 800 by 600
    // client has 16 by 39 of decoration, so a 1000 by 700 target gives a 984 by 661 client. While
    // no frame is known yet the difference is zero.
    const QSize decorations = widget->frameGeometry().size() - widget->geometry().size();
    return frame - decorations;
}
} // namespace

void W5Widgets::resizeWidget(QWidget* widget, double fraction)
{
    // Fractions of a pixel are cut off; 0.5 on a 1920 by 1040 area asks for a frame of 960 by 520.
    const QSize target(
        static_cast<int>(screenWidth() * fraction), static_cast<int>(screenHeight() * fraction));
    widget->resize(client_size_for_frame(widget, target));
}

void W5Widgets::centerResizeWidget(QWidget* widget, double fraction)
{
    const QSize target(
        static_cast<int>(screenWidth() * fraction), static_cast<int>(screenHeight() * fraction));
    // Two sizes are in play: move() places the frame and so uses the target, while resize() needs
    // the client size.
    const QSize client = client_size_for_frame(widget, target);
    widget->move((screenWidth() - target.width()) / 2, (screenHeight() - target.height()) / 2);
    widget->resize(client);
}

void W5Widgets::centerResizeWidgetWidth(QWidget* widget, const double& fraction)
{
    // The present frame height goes into the target just for vertical centring; the resize below
    // keeps the widget's own height.
    const QSize target(static_cast<int>(screenWidth() * fraction), widget->frameGeometry().height());
    const QSize client = client_size_for_frame(widget, target);
    widget->move((screenWidth() - target.width()) / 2, (screenHeight() - target.height()) / 2);
    widget->resize(client.width(), widget->height());
}

void W5Widgets::centerResizeWidgetHeight(QWidget* widget, const double& fraction)
{
    // The mirror case: the frame width serves the centring, and only the height follows the
    // fraction.
    const QSize target(widget->frameGeometry().width(), static_cast<int>(screenHeight() * fraction));
    const QSize client = client_size_for_frame(widget, target);
    widget->move((screenWidth() - target.width()) / 2, (screenHeight() - target.height()) / 2);
    widget->resize(widget->width(), client.height());
}

// The fractions share out the free space: 0 puts the window at the left or top, 1 at the right or
// bottom. With 1920 pixels and an 800 pixel frame, 0.25 gives 1120 * 0.25 = 280. A fraction
// outside 0 to 1 is replaced by 0.5, the centre, not by the nearest limit.
void W5Widgets::liquidPositionWidget(QWidget* widget, double fx, double fy)
{
    if (fx < 0.0 || fx > 1.0) {
        fx = 0.5;
    }
    if (fy < 0.0 || fy > 1.0) {
        fy = 0.5;
    }
    const QRect frame = widget->frameGeometry();
    widget->move(
        qRound((screenWidth() - frame.width()) * fx), qRound((screenHeight() - frame.height()) * fy));
}

void W5Widgets::informationDialog(QWidget* parent, const QString& title, const QString& text)
{
    show_box(QMessageBox::Information, parent, title, text);
}

void W5Widgets::warningDialog(QWidget* parent, const QString& title, const QString& text)
{
    show_box(QMessageBox::Warning, parent, title, text);
}

void W5Widgets::criticalDialog(QWidget* parent, const QString& title, const QString& text)
{
    show_box(QMessageBox::Critical, parent, title, text);
}

QMessageBox::StandardButton W5Widgets::questionDialog(QWidget* parent, const QString& title,
    const QString& text, QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(QMessageBox::Question, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    take_font(&box, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

// Returns the position of the clicked label in the list, so callers depend on the order in which
// they pass the labels. If the clicked button is not one of them, as with the default button of an
// empty list, the result is -1.
int W5Widgets::customButtonsDialog(
    QWidget* widget, const QString& title, const QString& text, const QStringList& labels)
{
    // The box has no parent; the widget passed in only lends its font and may be null.
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, nullptr);
    take_font(&box, widget);
    QList<QAbstractButton*> buttons;
    for (const QString& label : labels) {
        buttons.append(box.addButton(label, QMessageBox::ActionRole));
    }
    box.exec();
    return buttons.indexOf(box.clickedButton());
}

// Cancelling gives an invalid colour, so callers have to test isValid() before using the result.
QColor W5Widgets::liquidGetColor(QRgb initial, QWidget* widget)
{
    QColorDialog dialog(QColor::fromRgb(initial), widget);
    take_font(&dialog, widget);
    return dialog.exec() == QDialog::Accepted ? dialog.selectedColor() : QColor();
}

QString W5Widgets::liquidInputDialog_getText(
    QWidget* widget, const QString& title, const QString& label, QLineEdit::EchoMode mode)
{
    QInputDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setTextEchoMode(mode);
    take_font(&dialog, widget);
    // Cancelling gives an empty string, which callers cannot tell from an empty entry that was
    // confirmed.
    return dialog.exec() == QDialog::Accepted ? dialog.textValue() : QString();
}

QString W5Widgets::toolBarTooltip(const QString& title, const QString& text)
{
    // Both texts are inserted as rich text, so a caller has to escape literal angle brackets. The
    // two-argument arg() fills both places at once, so a "%2" inside the title is not replaced.
    return QStringLiteral("<b>%1</b><p style=\"margin-left:1em; margin-right:1em;\">%2</p>").arg(title, text);
}

// Any answer other than Yes unloads without saving, which drops the changes. A failed save returns
// early, so the user can try again.
void W5Widgets::askToSaveIfModified_unload(ModelItem* item, const QString& title)
{
    const Model* model = item->getModel();
    if (model_is_modified(model)) {
        const QString path = model->getFilePath();
        const auto answer = questionDialog(QApplication::activeWindow(), title,
            tr("Model %1 is modified, do you want to save it?").arg(path), QMessageBox::Yes | QMessageBox::No,
            QMessageBox::NoButton);
        if (answer == QMessageBox::Yes && !save_item(item, title, path)) {
            return;
        }
    }
    item->unload();
}

// For unloading several items in a row: the caller keeps yesToAll across the calls, starting with
// false. Once the user picks "Yes to all", later modified models are saved without a question.
void W5Widgets::askToSaveIfModified_unload(ModelItem* item, const QString& title, bool& yesToAll)
{
    const Model* model = item->getModel();
    if (model_is_modified(model)) {
        const QString path = model->getFilePath();
        bool save = true;
        if (!yesToAll) {
            const int choice = customButtonsDialog(QApplication::activeWindow(), title,
                tr("Model %1 is modified, do you want to save it?").arg(path),
                { tr("Yes"), tr("Yes to all"), tr("No") });
            // The numbers are positions in the label list above: 0 is Yes, 1 is Yes to all, 2 is
            // No. Only No skips saving; reordering the labels would change the meaning.
            yesToAll = choice == 1;
            save = choice != 2;
        }
        if (save && !save_item(item, title, path)) {
            return;
        }
    }
    item->unload();
}

// Only red, green and blue are written; transparency is not kept.
QDomElement W5Widgets::createColorNode(const QColor& color, QDomDocument& doc)
{
    QDomElement element = doc.createElement(QStringLiteral("Color"));
    element.setAttribute(QStringLiteral("Red"), color.red());
    element.setAttribute(QStringLiteral("Green"), color.green());
    element.setAttribute(QStringLiteral("Blue"), color.blue());
    return element;
}

QDomElement W5Widgets::createPenNode(const QPen& pen, QDomDocument& doc)
{
    QDomElement element = doc.createElement(QStringLiteral("Pen"));
    // The width is written as a whole number, so a 1.5 wide pen loses its fraction.
    element.setAttribute(QStringLiteral("PenSize"), pen.width());
    element.setAttribute(QStringLiteral("PenStyle"), penStyleToString(pen.style()));
    element.appendChild(createColorNode(pen.color(), doc));
    return element;
}

QDomElement W5Widgets::createRectangleNode(const QRectF& rect, QDomDocument& doc)
{
    QDomElement element = doc.createElement(QStringLiteral("Rectangle"));
    element.setAttribute(QStringLiteral("Left"), rect.left());
    element.setAttribute(QStringLiteral("Top"), rect.top());
    element.setAttribute(QStringLiteral("Width"), rect.width());
    element.setAttribute(QStringLiteral("Height"), rect.height());
    return element;
}

// False means the wrong tag, with the colour untouched. A missing or unreadable channel reads as
// 0, and the alpha value the caller passed in stays.
bool W5Widgets::parseQColorXML(QDomElement element, QColor& color)
{
    if (element.tagName() != QLatin1String("Color")) {
        return false;
    }
    color.setRed(element.attribute(QStringLiteral("Red")).toInt(nullptr, 10));
    color.setGreen(element.attribute(QStringLiteral("Green")).toInt(nullptr, 10));
    color.setBlue(element.attribute(QStringLiteral("Blue")).toInt(nullptr, 10));
    return true;
}

// The pen should be used only when the result is true, because width and style are set before the
// colour is checked.
bool W5Widgets::parseQPenXML(QDomElement element, QPen& pen)
{
    if (element.tagName() != QLatin1String("Pen")) {
        return false;
    }
    pen.setWidth(element.attribute(QStringLiteral("PenSize")).toInt());
    pen.setStyle(penStyleFromString(element.attribute(QStringLiteral("PenStyle"))));
    // The search covers all descendants and takes the first Color element found.
    const QDomElement colorElement = element.elementsByTagName(QStringLiteral("Color")).item(0).toElement();
    QColor color;
    if (colorElement.isNull() || !parseQColorXML(colorElement, color)) {
        return false;
    }
    pen.setColor(color);
    return true;
}

bool W5Widgets::parseQRectFXML(QDomElement element, QRectF& rect)
{
    if (element.tagName() != QLatin1String("Rectangle")) {
        return false;
    }
    // A missing or unreadable attribute becomes 0 rather than a failure, so only the tag name is
    // checked.
    rect = QRectF(element.attribute(QStringLiteral("Left")).toDouble(),
        element.attribute(QStringLiteral("Top")).toDouble(),
        element.attribute(QStringLiteral("Width")).toDouble(),
        element.attribute(QStringLiteral("Height")).toDouble());
    return true;
}

QString W5Widgets::penStyleToString(Qt::PenStyle style)
{
    // These strings are a file format: penStyleFromString compares with the same spelling, so a
    // changed name would not be recognised in stored files.
    switch (style) {
    case Qt::NoPen:
        return QStringLiteral("Qt::NoPen");
    case Qt::SolidLine:
        return QStringLiteral("Qt::SolidLine");
    case Qt::DashLine:
        return QStringLiteral("Qt::DashLine");
    case Qt::DotLine:
        return QStringLiteral("Qt::DotLine");
    case Qt::DashDotLine:
        return QStringLiteral("Qt::DashDotLine");
    case Qt::DashDotDotLine:
        return QStringLiteral("Qt::DashDotDotLine");
    case Qt::CustomDashLine:
        return QStringLiteral("Qt::CustomDashLine");
    case Qt::MPenStyle:
        return QStringLiteral("Qt::MPenStyle");
    }
    return {};
}

Qt::PenStyle W5Widgets::penStyleFromString(const QString& text)
{
    if (text == QLatin1String("Qt::DashLine")) {
        return Qt::DashLine;
    }
    if (text == QLatin1String("Qt::DotLine")) {
        return Qt::DotLine;
    }
    if (text == QLatin1String("Qt::DashDotLine")) {
        return Qt::DashDotLine;
    }
    if (text == QLatin1String("Qt::DashDotDotLine")) {
        return Qt::DashDotDotLine;
    }
    // Text that matches none of the branches above is read as a solid line.
    return Qt::SolidLine;
}

// Expects at least sixteen numbers, the marker, then at least three numbers for the offset. The
// transform is written before the offset is parsed, so both outputs are valid only when the result
// is true.
bool W5Widgets::getRegistrationTransform(const QString& text,
    Eigen::Transform<double, 3, Eigen::Affine, Eigen::DontAlign>& transform, Eigen::Vector3d& offset)
{
    if (!text.contains(REGISTRATION_TRANSFORM_CODE, Qt::CaseSensitive)) {
        return false;
    }
    // Empty parts are dropped, so text with the marker but nothing before or after it yields fewer
    // than two pieces and is refused. With several markers, just the first two pieces are used.
    const QStringList pieces = text.split(REGISTRATION_TRANSFORM_CODE, Qt::SkipEmptyParts, Qt::CaseSensitive);
    if (pieces.size() < 2) {
        return false;
    }
    // A truncated or damaged matrix would otherwise be read as zeros and applied as a transform.
    const QStringList tokens = split_at_white_space(pieces.at(0));
    if (tokens.size() < 16) {
        return false;
    }
    for (int k = 0; k < 16; ++k) {
        bool ok = false;
        const double value = tokens.at(k).toDouble(&ok);
        // Each of the first sixteen tokens has to be a number; one bad token refuses the text
        // before the transform is touched.
        if (!ok) {
            return false;
        }
        if (!std::isfinite(value)) {
            ZKW_LOG(warning,
                QStringLiteral("The transform text holds the non-finite number \"%1\"; it is not used.")
                    .arg(tokens.at(k))
                    .toStdString());
            return false;
        }
    }
    transform.matrix() = parse_pose_from_text(pieces.at(0), true);
    return getTranslationFromString(pieces.at(1), offset);
}

// Reads the first three tokens and ignores what follows, so "1.5 2 3 m" gives (1.5, 2, 3).
bool W5Widgets::getTranslationFromString(const QString& text, Eigen::Vector3d& v)
{
    const QStringList tokens = split_at_white_space(text);
    if (tokens.size() < 3) {
        return false;
    }
    // Collected in a local vector, so the caller's value stays unchanged if the second or third
    // number fails.
    Eigen::Vector3d result;
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        result[i] = tokens.at(i).toDouble(&ok);
        if (!ok) {
            return false;
        }
        // "nan" and "inf" are numbers to the parser, but no place a model can be moved to.
        if (!std::isfinite(result[i])) {
            ZKW_LOG(warning,
                QStringLiteral("The translation text holds the non-finite number \"%1\"; it is not used.")
                    .arg(tokens.at(i))
                    .toStdString());
            return false;
        }
    }
    v = result;
    return true;
}

// Failure is reported by throwing a QString, which a handler for std::exception does not catch;
// when the method returns, the result is true. A missing clipboard is treated like empty text and
// throws as well.
bool W5Widgets::getTranslationFromClipboard(Eigen::Vector3d& v)
{
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!getTranslationFromString(clipboard ? clipboard->text() : QString(), v)) {
        throw QString(tr("No translation to paste from the system clipboard"));
    }
    return true;
}
