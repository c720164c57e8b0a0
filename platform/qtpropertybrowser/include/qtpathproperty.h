#pragma once

#include <qtpropertybrowser.h>

#include <QHash>
#include <QMap>
#include <QUrl>

class QLabel;
class QToolButton;

// Properties whose value is a URL naming a file.
class QTPROPERTYBROWSER_EXPORT QtPathPropertyManager : public QtAbstractPropertyManager
{
    Q_OBJECT

public:
    explicit QtPathPropertyManager(QObject* parent = nullptr);
    ~QtPathPropertyManager() override;

    // Empty for a property this manager does not manage.
    QUrl value(const QtProperty* property) const;

Q_SIGNALS:
    void valueChanged(QtProperty* property, const QUrl& value);

public Q_SLOTS:
    void setValue(QtProperty* property, const QUrl& value);

protected:
    QString valueText(const QtProperty* property) const override;
    void initializeProperty(QtProperty* property) override;
    void uninitializeProperty(QtProperty* property) override;

private:
    QMap<const QtProperty*, QUrl> m_values;
};

// A label with the path and a "..." button that asks for a file.
class QTPROPERTYBROWSER_EXPORT QtPathEditWidget : public QWidget
{
    Q_OBJECT

public:
    explicit QtPathEditWidget(QWidget* parent = nullptr);

Q_SIGNALS:
    void valueChanged(const QUrl& value);

public Q_SLOTS:
    QUrl value() const;
    // The label only; no signal.
    void setValue(const QUrl& value);

private Q_SLOTS:
    void buttonClicked();

private:
    QLabel* m_label = nullptr;
    QToolButton* m_button = nullptr;
};

class QTPROPERTYBROWSER_EXPORT QtPathEditFactory : public QtAbstractEditorFactory<QtPathPropertyManager>
{
    Q_OBJECT

public:
    explicit QtPathEditFactory(QObject* parent = nullptr);
    ~QtPathEditFactory() override;

protected:
    void connectPropertyManager(QtPathPropertyManager* manager) override;
    QWidget* createEditor(QtPathPropertyManager* manager, QtProperty* property, QWidget* parent) override;
    void disconnectPropertyManager(QtPathPropertyManager* manager) override;

private Q_SLOTS:
    void slotPropertyChanged(QtProperty* property, const QUrl& value);
    void slotSetValue(const QUrl& value);
    void slotEditorDestroyed(QObject* object);

private:
    QMap<QtProperty*, QList<QtPathEditWidget*>> m_editors;
    QMap<QtPathEditWidget*, QtProperty*> m_properties;
    // Each editor under the object that its signals name: a destroyed editor is no longer a
    // QtPathEditWidget and is found by its object alone, without a cast.
    QHash<const QObject*, QtPathEditWidget*> m_editorOfObject;
};
