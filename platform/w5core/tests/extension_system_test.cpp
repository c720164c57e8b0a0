/*
 * Checks object registration in zk::ExtensionSystem and preset lookup in PresetFactory. Helper
 * objects write their names into a vector as they die, so a test can compare the order of
 * destruction with the one it expects. Registered objects are either borrowed from the test or
 * handed over for release by the system, and both kinds of ownership are checked.
 */
#include <W5Core/ExtensionSystem.h>
#include <W5Core/PluginInterfaces/IPresetFactory.h>

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

struct exporter_interface
{
    virtual ~exporter_interface() = default;
};

// The vector is borrowed and must outlive the object; null turns recording off.
class published : public QObject, public exporter_interface
{
public:
    published(std::vector<QString>* deletions, const QString& name)
        : m_deletions(deletions)
    {
        setObjectName(name);
    }
    ~published() override
    {
        // The name is read here because the QObject base, which holds it, is destroyed only after
        // this body has run.
        if (m_deletions)
            m_deletions->push_back(objectName());
    }

private:
    std::vector<QString>* m_deletions;
};

} // namespace

TEST(extension_system, objects_are_found_by_interface_in_registration_order)
{
    zk::ExtensionSystem system;
    QSignalSpy added(&system, &zk::ExtensionSystem::objectAdded);
    QObject plain;
    published first(nullptr, QStringLiteral("first"));
    published second(nullptr, QStringLiteral("second"));
    system.addObject(&plain);
    system.addObject(&first);
    system.addObject(&second);
    system.addObject(&first);
    // Four calls but three signals: adding first again is ignored and keeps its place in the list.
    EXPECT_EQ(added.count(), 3);
    EXPECT_EQ(system.allObjects(), (QList<QObject*> { &plain, &first, &second }));
    EXPECT_EQ(system.getObject<exporter_interface>(), &first);
    EXPECT_EQ(system.getObjects<exporter_interface>().size(), 2);
    EXPECT_EQ(system.getObject<IPresetFactory>(), nullptr);

    QSignalSpy removing(&system, &zk::ExtensionSystem::aboutToRemoveObject);
    system.removeObject(&first);
    EXPECT_EQ(removing.count(), 1);
    EXPECT_EQ(system.getObject<exporter_interface>(), &second);
    // Not owned: removing does not delete.
    EXPECT_EQ(first.objectName(), QStringLiteral("first"));
}

TEST(extension_system, destroyed_objects_leave_and_owned_ones_go_last_first)
{
    std::vector<QString> deletions;
    QPointer<QObject> kept;
    {
        zk::ExtensionSystem system;
        auto transient = std::make_unique<published>(nullptr, QStringLiteral("transient"));
        system.addObject(transient.get());
        transient.reset();
        EXPECT_TRUE(system.allObjects().isEmpty());

        system.addAutoReleaseObject(new published(&deletions, QStringLiteral("a")));
        system.addAutoReleaseObject(new published(&deletions, QStringLiteral("b")));
        auto* c = new published(&deletions, QStringLiteral("c"));
        system.addAutoReleaseObject(c);
        // An owned object deleted early is not deleted twice.
        delete system.allObjects().at(1);
        EXPECT_EQ(system.allObjects().size(), 2);
        kept = new QObject();
        system.addObject(kept);
    }
    // b stood at index 1 and went by the explicit delete; the system's destructor then released c
    // before a, the reverse of registration.
    EXPECT_EQ(
        deletions, (std::vector<QString> { QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("a") }));
    // A QPointer turns null when its object dies, so this shows that addObject took no ownership
    // and the test must delete the object.
    ASSERT_TRUE(kept);
    delete kept;
}

TEST(preset_factory, presets_by_key_with_replacement)
{
    PresetFactory factory;
    int created = 0;
    factory.registerPreset(QStringLiteral("z-cam"), QStringLiteral("Z camera"), [&] {
        ++created;
        return static_cast<zk::vision::panorama_config*>(nullptr);
    });
    factory.registerPreset(QStringLiteral("a-cam"), QStringLiteral("A camera"), nullptr);
    // Reusing the key replaces both name and creator. Adding 10 instead of 1 tells the two apart:
    // a total of 1 or 11 would mean that the first creator still ran.
    factory.registerPreset(QStringLiteral("z-cam"), QStringLiteral("Z camera 2"), [&] {
        created += 10;
        return static_cast<zk::vision::panorama_config*>(nullptr);
    });
    // z-cam was registered first, so this order comes from sorting by key.
    EXPECT_EQ(factory.presetKeys(), (QStringList { QStringLiteral("a-cam"), QStringLiteral("z-cam") }));
    EXPECT_EQ(factory.presetDisplayName(QStringLiteral("z-cam")), QStringLiteral("Z camera 2"));
    EXPECT_TRUE(factory.presetDisplayName(QStringLiteral("none")).isEmpty());
    EXPECT_EQ(factory.createPreset(QStringLiteral("z-cam")), nullptr);
    EXPECT_EQ(created, 10);
    // A null creator and an unknown key both yield a null preset instead of a failed call.
    EXPECT_EQ(factory.createPreset(QStringLiteral("a-cam")), nullptr);
    EXPECT_EQ(factory.createPreset(QStringLiteral("none")), nullptr);
}
