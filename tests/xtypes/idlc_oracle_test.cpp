// Cyclone DDS's IDL compiler as an oracle: for every IDL file under idl/, idlc writes the
// TypeInformation and the type map of each topic type into the generated C as byte arrays. From
// the complete TypeObjects alone we derive the minimal ones, every hash, the TypeInformation and
// the type map, and each must equal idlc's bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support.hpp"
#include "xtypes/idl.hpp"
#include "xtypes/type_registry.hpp"

using namespace halvora::xtypes;
using halvora::common::Bytes;

namespace {

struct TopicArrays {
    Bytes type_info;
    Bytes type_map;
};

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `#define TYPE_INFO_CDR_<name> (unsigned char []){ 0x.., ... }` and the same for TYPE_MAP_CDR.
// Read by hand: the generated text is regular, and std::regex trips GCC 12's sanitizer build.
std::map<std::string, TopicArrays> extract_arrays(const std::string& c_source) {
    std::map<std::string, TopicArrays> out;
    const std::string marker = "#define TYPE_";
    for (std::size_t at = c_source.find(marker); at != std::string::npos;
         at = c_source.find(marker, at + 1)) {
        const std::size_t kind_at = at + marker.size();
        const bool info = c_source.compare(kind_at, 9, "INFO_CDR_") == 0;
        if (!info && c_source.compare(kind_at, 8, "MAP_CDR_") != 0) continue;
        const std::size_t name_at = kind_at + (info ? 9 : 8);
        const std::size_t name_end = c_source.find(' ', name_at);
        const std::string name = c_source.substr(name_at, name_end - name_at);
        if (name.rfind("SZ_", 0) == 0) continue;  // the size macros
        const std::size_t open = c_source.find('{', name_end);
        const std::size_t close = c_source.find('}', open);
        if (open == std::string::npos || close == std::string::npos) break;
        Bytes bytes;
        for (std::size_t p = c_source.find("0x", open); p != std::string::npos && p < close;
             p = c_source.find("0x", p + 2)) {
            bytes.push_back(
                static_cast<std::uint8_t>(std::stoul(c_source.substr(p + 2, 2), nullptr, 16)));
        }
        auto& entry = out[name];
        (info ? entry.type_info : entry.type_map) = std::move(bytes);
    }
    return out;
}

std::vector<std::filesystem::path> idl_files() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(HALVORA_XTYPES_IDL_DIR))
        if (e.path().extension() == ".idl") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Runs idlc on one file and returns the arrays of every topic type in it. Fails the test, loudly,
// when idlc cannot be run: the oracle is the point of this suite.
std::map<std::string, TopicArrays> compile(const std::filesystem::path& idl) {
    halvora::test_support::TempDir dir;
    auto run = halvora::test_support::run_process(
        {"idlc", "-Wno-enum-consecutive", "-o", dir.path(), idl.string()});
    if (!run) {
        ADD_FAILURE() << "cannot run idlc (" << run.error()
                      << "): install Debian's cyclonedds-tools, as scripts/deps.sh does";
        return {};
    }
    if (run->exit_code != 0) {
        ADD_FAILURE() << "idlc failed on " << idl << ": " << run->err;
        return {};
    }
    const auto c_file = std::filesystem::path(dir.path()) / (idl.stem().string() + ".c");
    return extract_arrays(read_text(c_file));
}

}  // namespace

TEST(IdlcOracle, EveryIdlFileGivesTopicTypes) {
    const auto files = idl_files();
    ASSERT_GE(files.size(), 5u);
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        EXPECT_FALSE(compile(f).empty());
    }
}

TEST(IdlcOracle, OurObjectsHashesTypeInformationAndTypeMapsEqualIdlcs) {
    std::size_t topics = 0;
    std::map<std::uint8_t, std::size_t> kinds_seen;  // minimal TypeKind -> count
    for (const auto& f : idl_files()) {
        for (const auto& [name, arrays] : compile(f)) {
            SCOPED_TRACE(f.filename().string() + ": " + name);
            ++topics;
            auto map = TypeMapping::from_bytes_le(arrays.type_map);
            ASSERT_TRUE(map.has_value()) << map.error().message();

            // Decoding and encoding again gives idlc's bytes, and every object hashes to the
            // identifier idlc gave it.
            auto again = map->to_bytes_le();
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(*again, arrays.type_map);
            for (const auto* seq :
                 {&map->identifier_object_pair_minimal, &map->identifier_object_pair_complete}) {
                for (const auto& pair : *seq) {
                    auto id = pair.type_object.identifier();
                    ASSERT_TRUE(id.has_value());
                    EXPECT_EQ(*id, pair.type_identifier);
                    if (pair.type_object.is_minimal())
                        ++kinds_seen[pair.type_object.minimal()->kind()];
                }
            }

            // From the complete objects alone: the minimal objects, their hashes, the type
            // information and the type map.
            TypeRegistry registry;
            for (const auto& pair : map->identifier_object_pair_complete)
                ASSERT_TRUE(registry.add(pair.type_object).has_value());
            const auto& top = map->identifier_object_pair_complete.front();
            auto minimal = registry.add_complete_with_minimal(*top.type_object.complete());
            ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
            EXPECT_EQ(*minimal, map->identifier_object_pair_minimal.front().type_identifier);
            for (const auto& pair : map->identifier_object_pair_minimal) {
                const TypeObject* ours = registry.find(pair.type_identifier);
                ASSERT_NE(ours, nullptr);
                EXPECT_EQ(*ours, pair.type_object);
            }

            auto info = registry.type_information(*minimal, top.type_identifier);
            ASSERT_TRUE(info.has_value()) << info.error().message();
            auto info_bytes = info->to_bytes_le();
            ASSERT_TRUE(info_bytes.has_value());
            EXPECT_EQ(*info_bytes, arrays.type_info);

            auto ours = registry.type_mapping(*minimal, top.type_identifier);
            ASSERT_TRUE(ours.has_value());
            auto ours_bytes = ours->to_bytes_le();
            ASSERT_TRUE(ours_bytes.has_value());
            EXPECT_EQ(*ours_bytes, arrays.type_map);
        }
    }
    EXPECT_GE(topics, 15u);
    // The IDL files cover every kind idlc describes with a TypeObject.
    for (std::uint8_t kind : {TK_STRUCTURE, TK_UNION, TK_ENUM, TK_BITMASK, TK_ALIAS}) {
        EXPECT_GT(kinds_seen[kind], 0u) << "no minimal object of kind " << int{kind};
    }
}

// What `halvora-dds types` prints must be IDL that means the same types: printed from the
// complete objects of every topic type and compiled again by idlc, it gives the same complete
// identifier (the hash covers every name, member id, flag and annotation the object keeps).
TEST(IdlcOracle, PrintedIdlCompilesBackToTheSameTypes) {
    std::size_t checked = 0;
    for (const auto& f : idl_files()) {
        for (const auto& [name, arrays] : compile(f)) {
            SCOPED_TRACE(f.filename().string() + ": " + name);
            auto map = TypeMapping::from_bytes_le(arrays.type_map);
            ASSERT_TRUE(map.has_value());
            TypeRegistry registry;
            for (const auto& pair : map->identifier_object_pair_complete)
                ASSERT_TRUE(registry.add(pair.type_object).has_value());
            const auto& top = map->identifier_object_pair_complete.front();
            auto idl = to_idl(top.type_identifier, registry);
            ASSERT_TRUE(idl.has_value()) << idl.error().message();

            halvora::test_support::TempDir dir;
            const std::string printed = dir.file("printed.idl");
            std::ofstream(printed) << *idl;
            auto again = compile(printed);
            auto it = again.find(name);
            ASSERT_NE(it, again.end()) << *idl;
            auto info = TypeInformation::from_bytes_le(it->second.type_info);
            ASSERT_TRUE(info.has_value());
            EXPECT_EQ(info->complete.typeid_with_size.type_id, top.type_identifier) << *idl;
            ++checked;
        }
    }
    EXPECT_GE(checked, 15u);
}
