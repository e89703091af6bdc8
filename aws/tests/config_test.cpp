/*
 * Checks how settings are read from profile files and an environment snapshot, and which source
 * wins when several hold the same one. A helper owns a temporary directory; the tests write files
 * there, name them in an environment map, and hand that map to `Config::load`, so the process
 * environment stays out of it. The directory has to live until the load is done.
 */
#include "aws/config.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace aws {
namespace {

namespace fs = std::filesystem;

class Files {
 public:
  Files() {
    // The process id separates test runs going on at the same time, the counter separates objects
    // within one run.
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("larch_awscfg_" + std::to_string(::getpid()) + "_" + std::to_string(++n));
    fs::create_directories(dir_);
  }
  ~Files() { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) const {
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::string path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

TEST(ProfileFile, ReadsSectionsSubPropertiesAndComments) {
  const auto f = parse_profile_file(
      "# comment\n"
      "[default]\n"
      "region = eu-west-1 # trailing comment\n"
      "key=a#b\n"
      "[profile  dev ]\n"
      "region=us-east-2\n"
      "services = local\n"
      "[services local]\n"
      "dynamodb =\n"
      "  endpoint_url = http://127.0.0.1:8000\n"
      "secrets_manager =\n"
      "\tendpoint_url = http://127.0.0.1:9000\n"
      "[not-a-profile]\n"
      "region = nope\n"
      "garbage line\n"
      "[sso-session s]\n"
      "sso_region = x\n",
      FileKind::Config);
  // Five headers leave three sections. `[profile  dev ]` is stored as `dev`, while
  // `[not-a-profile]` and `[sso-session s]` are dropped with their keys; the line without `=` is
  // skipped and does not fail the parse.
  ASSERT_EQ(f.sections.size(), 3u);
  EXPECT_EQ(f.sections.at("default").at("region"), "eu-west-1");
  // A `#` starts a comment after a space but belongs to the value in `a#b`.
  EXPECT_EQ(f.sections.at("default").at("key"), "a#b");
  EXPECT_EQ(f.sections.at("dev").at("region"), "us-east-2");
  // An indented line below a key without a value is stored as `parent.child`, whether the indent
  // is spaces or a tab.
  EXPECT_EQ(f.sections.at("services local").at("dynamodb.endpoint_url"), "http://127.0.0.1:8000");
  EXPECT_EQ(f.sections.at("services local").at("secrets_manager.endpoint_url"),
            "http://127.0.0.1:9000");

  const auto c =
      parse_profile_file("[dev]\naws_access_key_id = A\n[profile x]\nk=v\n", FileKind::Credentials);
  EXPECT_EQ(c.sections.at("dev").at("aws_access_key_id"), "A");
  EXPECT_EQ(c.sections.count("profile x"), 1u);  // credentials files take names verbatim
}

TEST(Config, RegionAndProfileFromEnvironmentAndFiles) {
  Files files;
  const auto config = files.write("config",
                                  "[default]\nregion = eu-west-1\n"
                                  "[profile dev]\nregion = us-east-2\nendpoint_url = http://p\n");
  const auto creds = files.write("credentials", "[dev]\nregion = ap-south-1\n");
  const auto load = [&](std::map<std::string, std::string> env) {
    env["AWS_CONFIG_FILE"] = config;
    env["AWS_SHARED_CREDENTIALS_FILE"] = creds;
    return Config::load(common::EnvSnapshot::from(std::move(env)));
  };
  EXPECT_EQ(load({}).profile_name(), "default");
  EXPECT_EQ(load({}).region(), "eu-west-1");
  // The credentials file wins over the config file inside one profile.
  EXPECT_EQ(load({{"AWS_PROFILE", "dev"}}).region(), "ap-south-1");
  EXPECT_EQ(load({{"AWS_PROFILE", "dev"}, {"AWS_DEFAULT_REGION", "sa-east-1"}}).region(),
            "sa-east-1");
  EXPECT_EQ(load({{"AWS_REGION", "ca-central-1"}, {"AWS_DEFAULT_REGION", "sa-east-1"}}).region(),
            "ca-central-1");
  // A value of blanks counts as unset, so the next variable is asked.
  EXPECT_EQ(load({{"AWS_REGION", "  "}, {"AWS_DEFAULT_REGION", "sa-east-1"}}).region(),
            "sa-east-1");
  // An unknown profile does not fall back to `default`, which would give `eu-west-1`.
  EXPECT_EQ(load({{"AWS_PROFILE", "missing"}}).region(), std::nullopt);
  // Files that do not exist are no configuration, not an error.
  EXPECT_EQ(Config::load(common::EnvSnapshot::from({{"HOME", files.path()}})).region(),
            std::nullopt);
}

TEST(Config, EndpointOverridesInPrecedenceOrder) {
  Files files;
  const auto config =
      files.write("config",
                  "[default]\nendpoint_url = http://profile-global\n"
                  "services = s\n"
                  "[services s]\ndynamodb =\n  endpoint_url = http://profile-ddb\n");
  const auto override_for = [&](std::map<std::string, std::string> env) {
    env["AWS_CONFIG_FILE"] = config;
    env["AWS_SHARED_CREDENTIALS_FILE"] = files.path() + "/none";
    return Config::load(common::EnvSnapshot::from(std::move(env)))
        .endpoint_override("DYNAMODB", "dynamodb");
  };
  // The order, strongest first: the service's own variable, the global variable, the `services`
  // entry, the profile's `endpoint_url`.
  EXPECT_EQ(override_for({}), "http://profile-ddb");
  EXPECT_EQ(override_for({{"AWS_ENDPOINT_URL", "http://env-global"}}), "http://env-global");
  EXPECT_EQ(override_for({{"AWS_ENDPOINT_URL", "http://env-global"},
                          {"AWS_ENDPOINT_URL_DYNAMODB", "http://env-ddb"}}),
            "http://env-ddb");
  EXPECT_EQ(override_for({{"AWS_ENDPOINT_URL_SECRETS_MANAGER", "http://env-sm"}}),
            "http://profile-ddb");
  // The switch turns off the variables as well as the file entries.
  EXPECT_EQ(override_for({{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"},
                          {"AWS_ENDPOINT_URL_DYNAMODB", "http://env-ddb"}}),
            std::nullopt);
  const auto sm = Config::load(common::EnvSnapshot::from(
      {{"AWS_CONFIG_FILE", config}, {"AWS_SHARED_CREDENTIALS_FILE", files.path() + "/none"}}));
  // The `services` section has no entry for this service, so the profile-wide URL applies.
  EXPECT_EQ(sm.endpoint_override("SECRETS_MANAGER", "secrets_manager"), "http://profile-global");
}

}  // namespace
}  // namespace aws
