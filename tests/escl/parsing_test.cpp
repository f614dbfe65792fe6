// What the server reads from the network and from its configuration: scan settings as
// clients post them, the allowed networks, the listening addresses.
#include <gtest/gtest.h>

#include <string>

#include "escl/config.h"
#include "escl/scan_settings.h"

namespace quorvel::escl {
namespace {

// Passes pointer and length, as for a request body, so the parser is told where the text ends. On
// refusal the result is empty and error holds the reason.
std::optional<ScanSettings> parse(const std::string& text, std::string& error) {
    return parse_scan_settings(text.data(), text.size(), error);
}

// Wraps a fragment in a valid root that declares both prefixes, so a case that is refused is
// refused for its fragment and not for the document around it.
std::string settings(const std::string& inner) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm" xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"><pwg:Version>2.0</pwg:Version>)" +
           inner + "</scan:ScanSettings>";
}

TEST(ScanSettingsParsing, AClientsDocumentWithAnyPrefixes) {
    std::string error;
    // As sane-airscan posts it.
    const auto s = parse(settings(
        "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
        "<pwg:XOffset>30</pwg:XOffset><pwg:YOffset>60</pwg:YOffset><pwg:Width>600</pwg:Width><pwg:Height>300</pwg:Height>"
        "</pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Feeder</pwg:InputSource><scan:ColorMode>Grayscale16"
        "</scan:ColorMode><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat><scan:DocumentFormatExt>image/png"
        "</scan:DocumentFormatExt><scan:XResolution>150</scan:XResolution><scan:YResolution>600</scan:YResolution>"
        "<scan:Intent>Preview</scan:Intent>"), error);
    // Asserted before the fields are read, since dereferencing an empty optional is undefined; the
    // same holds for the region below.
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->source, InputSource::feeder);
    EXPECT_EQ(s->color_mode, ColorMode::grayscale16);
    EXPECT_EQ(s->format, DocumentFormat::png);  // the extended element wins
    // The two resolutions are different on purpose of the check: 150 and 600 would show if one
    // were copied to the other or the two were swapped.
    EXPECT_EQ(s->x_resolution, 150);
    EXPECT_EQ(s->y_resolution, 600);
    ASSERT_TRUE(s->region);
    EXPECT_EQ(s->region->x, 30u);
    EXPECT_EQ(s->region->y, 60u);
    EXPECT_EQ(s->region->width, 600u);
    EXPECT_EQ(s->region->height, 300u);
    EXPECT_TRUE(s->preview);
    EXPECT_FALSE(s->one_document);

    // Other prefixes, default namespaces, and the defaults of what is left out.
    const auto d = parse(R"(<ScanSettings xmlns="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:q="urn:quorvel:escl">)"
                         R"(<q:OneDocument>true</q:OneDocument><DocumentFormatExt>application/pdf</DocumentFormatExt></ScanSettings>)",
                         error);
    // This document sets just the format and OneDocument, so the other values checked here are
    // defaults: platen, RGB24 and 300 dpi.
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->source, InputSource::platen);
    EXPECT_EQ(d->color_mode, ColorMode::rgb24);
    EXPECT_EQ(d->x_resolution, 300);
    // A region left out stays an empty optional, which is distinct from one of zero size; that is
    // refused in the next test.
    EXPECT_FALSE(d->region);
    EXPECT_EQ(d->format, DocumentFormat::pdf);
    EXPECT_TRUE(d->one_document);
}

// Each case must give no settings and an error that contains the given words. The numbers cover
// trailing text (300dpi), zero, a value beyond 32 bits and a negative width. A width of -10 is
// refused by the name of its element, while 0 is a readable number and is refused later as an
// empty region. The entity case has to be turned down for its DOCTYPE, before any question of what
// the entity holds.
TEST(ScanSettingsParsing, RefusesWhatItCannotTakeWithTheReason) {
    const struct {
        std::string document;
        const char* reason;
    } cases[] = {
        {"", "not XML"},
        {"<scan:ScanSettings><scan:ColorMode>RGB24</scan:ColorMode>", "not XML"},
        {"<?xml version=\"1.0\"?><Other/>", "no ScanSettings"},
        {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY big SYSTEM \"file:///etc/passwd\">]>"
         "<ScanSettings><ColorMode>&big;</ColorMode></ScanSettings>",
         "DOCTYPE"},
        {settings("<pwg:InputSource>Camera</pwg:InputSource>"), "input source"},
        {settings("<scan:ColorMode>CMYK32</scan:ColorMode>"), "colour mode"},
        {settings("<scan:XResolution>300dpi</scan:XResolution>"), "XResolution"},
        {settings("<scan:YResolution>0</scan:YResolution>"), "YResolution"},
        {settings("<scan:XResolution>99999999999</scan:XResolution>"), "XResolution"},
        {settings("<pwg:DocumentFormat>image/tiff</pwg:DocumentFormat>"), "document format"},
        {settings("<pwg:ScanRegions/>"), "no ScanRegion"},
        {settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>10</pwg:Width></pwg:ScanRegion></pwg:ScanRegions>"),
         "Height"},
        {settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>-10</pwg:Width><pwg:Height>10</pwg:Height>"
                  "</pwg:ScanRegion></pwg:ScanRegions>"),
         "Width"},
        {settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:Width>0</pwg:Width><pwg:Height>10</pwg:Height>"
                  "</pwg:ScanRegion></pwg:ScanRegions>"),
         "empty"},
        {settings("<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:Millimeters</pwg:ContentRegionUnits>"
                  "<pwg:Width>10</pwg:Width><pwg:Height>10</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"),
         "units"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        std::string error;
        EXPECT_FALSE(parse(c.document, error));
        // Only a part of the message is compared, so its wording may change around these words.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Prefixes are compared bit by bit. With /7, 10 (00001010) and 11 (00001011) differ only in the
// eighth bit and match, while 12 (00001100) differs in the sixth and does not. With /10, fe80 and
// fec0 part at the tenth bit. An IPv4 address written in IPv6 form is matched as IPv4, and text
// that is no address is never allowed.
TEST(AllowedNetworks, AddressesNetworksAndBothFamilies) {
    const struct {
        const char* network;
        const char* address;
        bool allowed;
    } cases[] = {
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"192.168.1.0/24", "::ffff:192.168.1.5", true},  // as a dual-stack socket reports it
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.0.0.0/7", "11.255.0.1", true},  // a prefix that ends inside a byte
        {"10.0.0.0/7", "12.0.0.1", false},
        {"fe80::/10", "fe80::1", true},
        {"fe80::/10", "fec0::1", false},
        {"fe80::/10", "10.0.0.1", false},
        {"+", "203.0.113.9", true},
        {"+", "2001:db8::1", true},
        {"localhost", "127.0.0.1", true},
        {"localhost", "::1", true},
        {"localhost", "192.0.2.1", false},
        {"192.168.1.0/24", "not an address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + " " + c.address);
        Config config;
        config.allowed = parse_networks(c.network);
        // An empty list stands for loopback only, so without this check the localhost cases could
        // pass on a network that was not parsed at all.
        ASSERT_FALSE(config.allowed.empty());
        EXPECT_EQ(config.allows(c.address), c.allowed);
    }
    // No allow line: loopback only.
    EXPECT_TRUE(Config{}.allows("127.0.0.1"));
    EXPECT_TRUE(Config{}.allows("::1"));
    EXPECT_FALSE(Config{}.allows("192.168.1.1"));
    // Prefix lengths above 32 and 128, an address with three parts, a host name and a slash with
    // no length after it all give an empty list.
    for (const char* bad : {"192.168.1.0/33", "fe80::/129", "192.168.1", "example.org", "1.2.3.4/"}) {
        EXPECT_TRUE(parse_networks(bad).empty()) << bad;
    }
}

// A page of another site whose name was made to resolve to the server names that site in
// its requests' Host; only the server's own names pass.
TEST(HostNames, OnlyTheServersOwnNamesPass) {
    Config c;
    // Written in mixed case while the request below uses lower case, so the comparison must ignore
    // case on the configured side too.
    c.host_names = {"Scanner.Example.org"};
    // The machine's name is given as office. It passes alone, with .local and with a final dot
    // after that, but not as the first label of another domain; local alone is no name of the
    // server either. Addresses pass whatever they are, with or without a port, as long as they are
    // well formed: an unclosed bracket is refused.
    const struct {
        const char* host;
        bool served;
    } cases[] = {
        {"", true},  // HTTP/1.0
        {"127.0.0.1:8090", true},
        {"192.168.1.20", true},
        {"[::1]:8090", true},
        {"[fe80::1%25eth0]:8090", false},  // not an address as written
        {"localhost:8090", true},
        {"office.local:8090", true},
        {"office.local.:8090", true},
        {"Office:8090", true},  // the machine's own name, in any case
        {"scanner.example.org:8090", true},
        {"rebound.example:8090", false},
        {"office.evil.example", false},
        {"local", false},
        {"[::1", false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(c.serves_host(k.host, "office"), k.served) << k.host;
    }
}

// Reading goes on after a mistake, and a bad line leaves what earlier lines set: two listen
// entries remain, and job-expiry keeps 60 after the line with soon. Lines count from 1 with
// comments included, which puts the first mistake at 11.
TEST(ConfigurationFile, EveryKeyAndTheLineOfEachMistake) {
    Config c;
    std::vector<std::string> errors;
    read_config("# comment\n"
                "listen 0.0.0.0:8090\n"
                "listen [::]:8091   # both families\n"
                "allow 192.168.1.0/24\n"
                "10.0.0.0/8\n"  // as in saned.conf
                "scanner quorvel:emulator\n"
                "name Office scanner\n"
                "host scanner.example.org\n"
                "job-expiry 60\n"
                "announce no\n"
                "listen 127.0.0.1:99999\n"
                "allow everyone\n"
                "job-expiry soon\n"
                "colour yes\n",
                "test.conf", c, errors);
    ASSERT_EQ(c.listen.size(), 2u);
    EXPECT_EQ(c.listen[0].host, "0.0.0.0");
    EXPECT_EQ(c.listen[0].port, 8090);
    EXPECT_EQ(c.listen[1].host, "::");
    EXPECT_EQ(c.listen[1].port, 8091);
    EXPECT_TRUE(c.allows("192.168.1.9"));
    EXPECT_TRUE(c.allows("10.9.9.9"));
    EXPECT_FALSE(c.allows("127.0.0.1"));  // allow lines replace the loopback default
    EXPECT_EQ(c.scanners, std::vector<std::string>{"quorvel:emulator"});
    // The value runs to the end of the line, so a name may contain spaces.
    EXPECT_EQ(c.name, "Office scanner");
    EXPECT_EQ(c.host_names, std::vector<std::string>{"scanner.example.org"});
    EXPECT_EQ(c.job_expiry, std::chrono::seconds(60));
    EXPECT_FALSE(c.announce);
    ASSERT_EQ(errors.size(), 4u);
    // rfind with position 0 tests whether the message starts with this text; the rest of it is
    // free.
    EXPECT_EQ(errors[0].rfind("test.conf:11: listen", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("test.conf:12: allow", 0), 0u) << errors[1];
    EXPECT_EQ(errors[2].rfind("test.conf:13: job-expiry", 0), 0u) << errors[2];
    EXPECT_EQ(errors[3].rfind("test.conf:14: not understood", 0), 0u) << errors[3];

    // In turn: no host, a name in place of an address, port 0, a port given by service name, and
    // no port.
    for (const char* bad : {"8090", "host:80", "1.2.3.4:0", "1.2.3.4:http", "[::1]"}) {
        EXPECT_FALSE(parse_listen(bad)) << bad;
    }
    // The asterisk stands for every IPv4 address.
    EXPECT_EQ(parse_listen("*:8090")->host, "0.0.0.0");
}

}  // namespace
}  // namespace quorvel::escl
