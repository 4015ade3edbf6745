// The properties of the three extension objects (provider, device, and both streams): each reads
// every value it has whatever keys are asked, with no error, and a write stores nothing.
#include <functional>
#include <map>
#include <string>

#include "ExtensionFixture.h"

namespace orvane::test {
namespace {

using Values = std::map<std::string, std::string>;

// An absent number becomes "-", which no integer prints as, so a property that is missing and one
// that is 0 stay distinct once both are strings in a map.
std::string text(const std::optional<ns::Number>& n) {
    return n ? std::to_string(n->integerValue()) : "-";
}

// The objects under test, from the fixture.
struct Objects {
    // References only: the provider, device and streams belong to the fixture, so an instance must
    // not outlive the test body that builds it.
    CameraProvider& provider;
    CameraDevice& device;
    CameraStream& output;
    CameraStream& input;
};

// One object's side of the contract.
struct PropertyObject {
    // Also the last part of the generated test name, so it has to be unique among the cases and
    // made of characters GoogleTest allows there.
    const char* name;
    cmio::PropertySet available;
    std::function<cmio::PropertySet(const Objects&)> availableOf;
    Values values;  // what every read gives
    // Reads the values for `asked`.
    std::function<std::optional<Values>(const Objects&, const cmio::PropertySet& asked,
                                        std::optional<ns::Error>*)>
        read;
    // Writes other values than it has; returns whether the write was accepted.
    std::function<bool(const Objects&, std::optional<ns::Error>*)> writeOthers;
    // Acceptance is separate from storing: provider and device return true, both streams false,
    // and for all of them the values read afterwards must be unchanged.
    bool writeAccepted;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const PropertyObject& o, std::ostream* out) {
    *out << o.name;
}

class Properties : public DeviceTest, public ::testing::WithParamInterface<PropertyObject> {
  protected:
    // Initialised with the fixture object, so before SetUp() runs. It may come back null, which
    // the test checks before dereferencing it.
    std::shared_ptr<CameraProvider> provider = CameraProvider::init();
};

TEST_P(Properties, ReadsGiveEveryValueWhateverIsAskedAndWritesStoreNothing) {
    const PropertyObject& object = GetParam();
    ASSERT_TRUE(provider);
    const Objects objects{*provider, *device, *output, *input};
    EXPECT_EQ(object.availableOf(objects), object.available);
    // Asks for nothing, for all keys and for an unknown key, then for each real key alone: four
    // sets for the provider, with its one key, and seven for the sink stream, with its four.
    std::vector<cmio::PropertySet> asked{{}, object.available, {"no.such.key"}};
    for (const auto& key : object.available) asked.push_back({key});
    // A failed ASSERT inside returns from this lambda only, so the write and the second round of
    // reads still run.
    const auto readsGiveTheValues = [&](const char* when) {
        for (const cmio::PropertySet& keys : asked) {
            SCOPED_TRACE(std::string(when) + ", " + std::to_string(keys.size()) + " key(s) asked");
            // Fresh for each read, so an error left by one set of keys can't be blamed on the
            // next.
            std::optional<ns::Error> error;
            const auto values = object.read(objects, keys, &error);
            EXPECT_FALSE(error);
            ASSERT_TRUE(values);
            EXPECT_EQ(*values, object.values);
        }
    };
    readsGiveTheValues("before a write");

    std::optional<ns::Error> error;
    // A refusal has to show in the return value alone: the streams give false here and still must
    // leave the error empty.
    EXPECT_EQ(object.writeOthers(objects, &error), object.writeAccepted);
    EXPECT_FALSE(error);
    readsGiveTheValues("after a write");
}

// Builds the case for either stream. Both share two keys, and the sink adds its two queue
// properties.
PropertyObject streamObject(const char* name, bool sink) {
    cmio::PropertySet keys{cmio::CMIOExtensionPropertyStreamActiveFormatIndex,
                           cmio::CMIOExtensionPropertyStreamFrameDuration};
    Values values{{"activeFormatIndex", "0"}, {"frameDuration", "1/30"}};
    if (sink) {
        keys.insert(cmio::CMIOExtensionPropertyStreamSinkBufferQueueSize);
        keys.insert(cmio::CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup);
        values.insert({{"sinkBufferQueueSize", "1"}, {"sinkBuffersRequiredForStartup", "1"}});
    } else {
        // The reader below returns four entries for either stream, so the output stream's map must
        // list the two it lacks as "-"; leaving them out would break the equality.
        values.insert({{"sinkBufferQueueSize", "-"}, {"sinkBuffersRequiredForStartup", "-"}});
    }
    // Captures the flag by value because copies of this lambda live on in the returned object. The
    // explicit reference return type matters: a deduced one would be a stream by value.
    const auto stream = [sink](const Objects& o) -> CameraStream& {
        return sink ? o.input : o.output;
    };
    return {name,
            keys,
            [stream](const Objects& o) { return stream(o).availableProperties(); },
            values,
            [stream](const Objects& t, const cmio::PropertySet& asked,
                     std::optional<ns::Error>* error) -> std::optional<Values> {
                const auto p = stream(t).streamPropertiesForProperties(asked, error);
                // Without a duration there is nothing to convert, so the whole read counts as
                // failed and the test's ASSERT_TRUE(values) reports it.
                if (!p || !p->frameDuration()) return std::nullopt;
                const cm::Time d = cm::timeMakeFromDictionary(&*p->frameDuration());
                // The duration is compared as written, value over timescale: an equal time stored
                // as 2/60 would not match "1/30".
                return Values{
                    {"activeFormatIndex", text(p->activeFormatIndex())},
                    {"frameDuration", std::to_string(d.value) + "/" + std::to_string(d.timescale)},
                    {"sinkBufferQueueSize", text(p->sinkBufferQueueSize())},
                    {"sinkBuffersRequiredForStartup", text(p->sinkBuffersRequiredForStartup())}};
            },
            [stream](const Objects& t, std::optional<ns::Error>* error) {
                // Each value set here differs from the expected one (index 1 against 0, 1/15
                // against 1/30, queue size 8 against 1 or absent), so a write that was stored
                // would show in the second round of reads.
                auto w = cmio::ExtensionStreamProperties::streamPropertiesWithDictionary({});
                w->setActiveFormatIndex(ns::Number::numberWithInteger(1));
                w->setFrameDuration(
                    cm::timeCopyAsDictionary(cm::timeMake(1, 15), cf::kAllocatorDefault));
                w->setSinkBufferQueueSize(ns::Number::numberWithInt(8));
                return stream(t).setStreamProperties(*w, error);
            },
            false};
}

// The qualified ::testing::Values is the parameter generator, not the map alias Values declared
// above. The closing lambda names each case after its object.
INSTANTIATE_TEST_SUITE_P(
    Objects, Properties,
    ::testing::Values(
        PropertyObject{
            "Provider",
            {cmio::CMIOExtensionPropertyProviderManufacturer},
            [](const Objects& o) { return o.provider.availableProperties(); },
            {{"manufacturer", "Orvane"}},
            [](const Objects& o, const cmio::PropertySet& asked,
               std::optional<ns::Error>* error) -> std::optional<Values> {
                const auto p = o.provider.providerPropertiesForProperties(asked, error);
                if (!p) return std::nullopt;
                // A missing manufacturer reads as "-", the same mark text() uses, so it fails the
                // comparison instead of throwing.
                return Values{{"manufacturer", p->manufacturer().value_or("-")}};
            },
            [](const Objects& o, std::optional<ns::Error>* error) {
                auto w = cmio::ExtensionProviderProperties::providerPropertiesWithDictionary({});
                w->setManufacturer("Someone else");
                return o.provider.setProviderProperties(*w, error);
            },
            true},
        PropertyObject{"Device",
                       {cmio::CMIOExtensionPropertyDeviceModel,
                        cmio::CMIOExtensionPropertyDeviceTransportType},
                       [](const Objects& o) { return o.device.availableProperties(); },
                       {{"model", "Orvane Camera"}, {"transportType", std::to_string(0x76697274)}},
                       [](const Objects& o, const cmio::PropertySet& asked,
                          std::optional<ns::Error>* error) -> std::optional<Values> {
                           const auto p = o.device.devicePropertiesForProperties(asked, error);
                           if (!p) return std::nullopt;
                           // text() prints decimal, as std::to_string does for the expected value,
                           // so 0x76697274 is compared as "1986622068".
                           return Values{{"model", p->model().value_or("-")},
                                         {"transportType", text(p->transportType())}};
                       },
                       [](const Objects& o, std::optional<ns::Error>* error) {
                           auto w =
                               cmio::ExtensionDeviceProperties::devicePropertiesWithDictionary({});
                           w->setModel("Other");
                           w->setTransportType(ns::Number::numberWithUnsignedInt(1));
                           return o.device.setDeviceProperties(*w, error);
                       },
                       true},
        streamObject("OutputStream", false), streamObject("SinkStream", true)),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvane::test
