// Property lists (the parameter files of the processing dialog): a file read into a list, every
// property's value and bounds read, the list saved and read again. What the writer makes of a list
// it read must read back as the same properties.
#include "QIPropertyList.h"

#include <zk_fuzz/fuzz_support.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QHash>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

QString property_list_path(const char* name)
{
    return QString::fromStdString((zk::fuzz::scratch_folder() / name).string());
}

// Lists of every property type written by the list's own writer, and the hand-made documents of its
// tests (unknown types, no name, an empty list).
void write_property_list_seeds(const std::filesystem::path& seeds)
{
    // The writer's attributes in one order from run to run: the seeds change only when the writer does.
    qSetGlobalQHashSeed(0);
    QIPropertyList list;
    list.add(new QIProperty(QStringLiteral("Enabled"), true, QStringLiteral("on or off"), QIProperty::Readable | QIProperty::Writable));
    list.add(new QIProperty(QStringLiteral("Neighbours"), 12, 1, 500, QStringLiteral("count"), QIProperty::Readable));
    list.add(new QIProperty(QStringLiteral("Seed"), 7u, 0u, 4000000000u, QString(), QIProperty::Writable));
    list.add(new QIProperty(QStringLiteral("Voxel size"), 0.025, 0.001, 10.0, 3, QStringLiteral("metres"), 3));
    list.add(new QIProperty(QStringLiteral("Layer name"), QStringLiteral("Réflectance <1> & \"x\""), QString(), 3));
    list.add(new QIProperty(QStringLiteral("xml 2nd"), QVariant(1.5)));
    const QString path = property_list_path("list.xml");
    if (!list.save(path))
        std::exit(1);
    zk::fuzz::write_seed(seeds, "every_type", zk::fuzz::read_file(path.toStdString()));
    zk::fuzz::write_seed(seeds, "hand_made",
        "<IPropertiesList><keep theGUIName=\"keep\" theType=\"int\" theValue=\"4\" theMinValue=\"0\" "
        "theMaxValue=\"9\" Access=\"RW\"/><d theType=\"QDate\" theValue=\"2020-01-01\"/><x theType=\"NoSuchType\"/>"
        "<t/><u theType=\"uint\" theValue=\"-1\"/><b theType=\"bool\" theValue=\"TRUE\"/></IPropertiesList>");
    zk::fuzz::write_seed(seeds, "empty", "<IPropertiesList/>");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    new QCoreApplication(*argc, *argv);
    zk::fuzz::write_seeds_if_asked(*argc, *argv, write_property_list_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size)
{
    const QString path = property_list_path("list.xml");
    zk::fuzz::write_file(path.toStdString(), std::string_view(reinterpret_cast<const char*>(bytes), size));
    QIPropertyList list;
    if (!list.Load(path))
        return 0;
    double sum = 0.0;
    for (int i = 0; i < list.size(); ++i) {
        const QIProperty* p = list.at(i);
        sum += p->GetValueDouble() + p->getMinValue().toDouble() + p->getMaxValue().toDouble() + p->GetDecimals();
        sum += p->GetValueString().size() + p->GetTag().size() + p->GetComment().size();
        (void)list.GetValue(p->GetName());
    }
    (void)sum;

    const QString again = property_list_path("again.xml");
    if (!list.save(again))
        std::abort();
    QIPropertyList back;
    if (!back.Load(again))
        std::abort();
    int named = 0;
    for (int i = 0; i < list.size(); ++i) {
        const QIProperty* p = list.at(i);
        if (p->GetName().isEmpty())
            continue;
        const QIProperty* q = back.at(named++);
        if (!q || q->GetName() != p->GetName() || q->GetValue().userType() != p->GetValue().userType())
            std::abort();
    }
    if (named != back.size())
        std::abort();
    return 0;
}
