// The options, parsed in-process: each bad option or value is one line that
// names it, and no bad line goes unsaid.  The black-box cases in
// blackbox_test.cpp show the same through the real daemon's exit status.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config.h"
#include "heaters/heater.h"
#include "sensors/sensor.h"

namespace fs = std::filesystem;

namespace {

struct Usage {
	std::vector<std::string> args;   // DIR stands for a scratch folder
	const char *names;               // what the one line must name
};

void PrintTo(const Usage &u, std::ostream *os)
{
	for (const std::string &a : u.args)
		*os << a << ' ';
}

// A scratch folder with a bad file and a good folder in it.
std::string scratch()
{
	fs::path dir = fs::path(SCRATCH_ROOT) / "config";
	fs::create_directories(dir);
	std::ofstream(dir / "bad.conf") << "period=soon\n";
	return dir.string();
}

ParseResult parse(std::vector<std::string> args, Config &cfg)
{
	std::string dir = scratch();
	std::vector<char *> argv = {const_cast<char *>("ombrixd")};
	for (std::string &a : args) {
		if (size_t at = a.find("DIR"); at != std::string::npos)
			a.replace(at, 3, dir);
		argv.push_back(a.data());
	}
	unsetenv("STATE_DIRECTORY");
	return parse_config(static_cast<int>(argv.size()), argv.data(), cfg);
}

class BadOption : public ::testing::TestWithParam<Usage> {};

TEST_P(BadOption, IsOneLineNamingIt)
{
	Config cfg;
	ParseResult r = parse(GetParam().args, cfg);
	EXPECT_FALSE(r.ok);
	EXPECT_FALSE(r.help);
	ASSERT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
	EXPECT_TRUE(r.errors.starts_with("ombrixd: ")) << r.errors;
	EXPECT_NE(r.errors.find(GetParam().names), std::string::npos) << r.errors;
}

INSTANTIATE_TEST_SUITE_P(Options, BadOption,
	::testing::Values(Usage{{"--bogus"}, "--bogus"},
	                  Usage{{"--period"}, "--period"},
	                  Usage{{"--period", "abc"}, "--period"},
	                  Usage{{"--period", "0"}, "--period"},
	                  Usage{{"--sensor-timeout", "-1"}, "--sensor-timeout"},
	                  Usage{{"--sensor", "thermo:/dev/x"}, "--sensor"},
	                  Usage{{"--sensor", "w1:"}, "--sensor"},
	                  Usage{{"--sensor", "hwmon"}, "--sensor"},
	                  Usage{{"--heater", "relay"}, "--heater"},
	                  Usage{{"--unit", "X"}, "--unit"},
	                  Usage{{"--sensor-unit", "K"}, "--sensor-unit"},
	                  Usage{{"--lost-duty", "150"}, "--lost-duty"},
	                  Usage{{"--min", "30", "--max", "20"}, "--max"},
	                  Usage{{"--sensor", "mqtt:home/t"}, "--mqtt"},
	                  Usage{{"--config", "DIR/none.conf"}, "--config"},
	                  Usage{{"--config", "DIR/bad.conf"}, "--period"},
	                  Usage{{"stray"}, "stray"},
	                  Usage{{"--conf=DIR/bad.conf"}, "--conf"},
	                  Usage{{"--switch-off=yes"}, "--switch-off"},
	                  Usage{{"--period", "1e19"}, "--period"},
	                  Usage{{"--period", "1e-9"}, "--period"},
	                  Usage{{"--sensor-timeout", "1"}, "--sensor-timeout"},
	                  Usage{{"--period", "2", "--sensor-timeout", "2"}, "--sensor-timeout"},
	                  Usage{{"--high-limit", "hot"}, "--high-limit"},
	                  Usage{{"--config", "/dev/zero"}, "--config"},
	                  Usage{{"--band", "0"}, "--band"},
	                  Usage{{"--band", "1e6"}, "--band"},
	                  Usage{{"--band", "20.5"}, "--band"},
	                  Usage{{"--target-max", "1e6"}, "--target-max"},
	                  Usage{{"--target-max", "101"}, "--target-max"},
	                  Usage{{"--target-min", "-1e6"}, "--target-min"},
	                  Usage{{"--min-off", "-1"}, "--min-off"},
	                  Usage{{"--min-off", "3601"}, "--min-off"},
	                  Usage{{"--target", "90"}, "--target"},
	                  Usage{{"--unit", "C", "--target", "6"}, "--target"},
	                  Usage{{"--high-limit", "74.9"}, "--target"},
	                  Usage{{"--target-min", "70", "--target-max", "60"}, "--target-max"},
	                  Usage{{"--mode", "cool"}, "--mode"},
	                  Usage{{"--set-target", "70"}, "--state-dir"},
	                  Usage{{"--set-target", "21", "--state-dir", "DIR"}, "--set-target"},
	                  Usage{{"--set-mode", "auto", "--state-dir", "DIR"}, "--set-mode"},
	                  Usage{{"--mqtt", "http://broker"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://broker:"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://broker:0"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://broker:65536"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://broker:18x3"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://[::1"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://user:secret@broker"}, "--mqtt"},
	                  Usage{{"--mqtt", "mqtt://broker", "--mqtt-password-file", ""}, "--mqtt-password-file"},
	                  Usage{{"--heater", "mqtt:plug/+/set", "--mqtt", "mqtt://broker"}, "--heater"},
	                  Usage{{"--heater-state", "plug/state"}, "--heater-state"},
	                  Usage{{"--mqtt-ca", "/etc/ssl/ca.pem", "--mqtt", "mqtt://broker"}, "--mqtt-ca"},
	                  Usage{{"--zone", "my zone"}, "--zone"}));

// Each kind of sensor and heater is read from its row, argument and all.
TEST(Options, NameTheKindAndItsArgument)
{
	Config cfg;
	ParseResult r = parse({"--sensor", "w1:/sys/bus/w1/devices/28-1/w1_slave", "--heater", "exec:relay 4"}, cfg);
	ASSERT_TRUE(r.ok) << r.errors;
	EXPECT_EQ(cfg.sensor, find_sensor("w1"));
	EXPECT_EQ(cfg.sensor_arg, "/sys/bus/w1/devices/28-1/w1_slave");
	EXPECT_EQ(cfg.heater, find_heater("exec"));
	EXPECT_EQ(cfg.heater_arg, "relay 4");
	EXPECT_EQ(sensor_unit(cfg), Unit::celsius) << "a w1 chip reads in °C whatever --sensor-unit says";
	r = parse({}, cfg);
	EXPECT_EQ(cfg.sensor, find_sensor("sim"));
	EXPECT_EQ(cfg.heater, find_heater("sim"));
}

// The edges of the bounds are taken, in either unit, and the old Celsius
// band still fits.
struct Taken {
	std::vector<std::string> args;
	double Config::*member;
	double value;
};

void PrintTo(const Taken &t, std::ostream *os)
{
	for (const std::string &a : t.args)
		*os << a << ' ';
}

class GoodOption : public ::testing::TestWithParam<Taken> {};

TEST_P(GoodOption, IsTaken)
{
	Config cfg;
	ParseResult r = parse(GetParam().args, cfg);
	ASSERT_TRUE(r.ok) << r.errors;
	EXPECT_EQ(cfg.*GetParam().member, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Options, GoodOption,
	::testing::Values(Taken{{}, &Config::min_off_s, 120},
	                  Taken{{"--min-off", "0"}, &Config::min_off_s, 0},
	                  Taken{{"--min-off", "3600"}, &Config::min_off_s, 3600},
	                  Taken{{"--band", "20"}, &Config::band, 20},
	                  Taken{{"--target-max", "100"}, &Config::target_max, 100},
	                  Taken{{"--target-min", "0", "--target", "1"}, &Config::target_min, 0},
	                  Taken{{"--unit", "C", "--target", "72", "--band", "6", "--target-max", "72"},
	                        &Config::target_max, 72}));

// --switch-off works on the heater's options alone.
TEST(Options, ABadOptionTheHeaterDoesNotNeedLeavesTheSwitchOff)
{
	Config cfg;
	ParseResult r = parse({"--heater", "file:/run/relay", "--zone", "my zone", "--period", "x", "--switch-off"},
	                      cfg);
	EXPECT_FALSE(r.ok);
	EXPECT_TRUE(r.heater_ok) << r.errors;
	r = parse({"--heater", "bogus:x", "--switch-off"}, cfg);
	EXPECT_FALSE(r.heater_ok);
	r = parse({"--heater", "mqtt:plug/set", "--mqtt", "ftp://broker", "--switch-off"}, cfg);
	EXPECT_FALSE(r.heater_ok) << "a plug needs its broker";
	r = parse({"--heater", "file:/run/relay", "--mqtt", "ftp://broker", "--switch-off"}, cfg);
	EXPECT_TRUE(r.heater_ok) << "a relay file does not";
}

// The broker's password is read only for a run that uses the broker, and
// then only from a regular file that is itself, of a sane size: a FIFO, a
// device or a link there stops nothing, hangs nothing, floods nothing.
TEST(Options, ThePasswordFileIsReadWhenAskedAndOnlyIfItIsAPlainFile)
{
	std::string dir = scratch();
	std::ofstream(dir + "/password") << "s3cret\nsecond line\n";
	fs::remove(dir + "/fifo");
	ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
	fs::remove(dir + "/link");
	fs::create_symlink(dir + "/password", dir + "/link");
	const struct {
		const char *file, *why;
	} cases[] = {
		{"password", ""},
		{"fifo", "not a regular file"},
		{"link", "a symbolic link"},
		{"none", "No such file"},
		{"/dev/zero", "not a regular file"},
		{"/", "not a regular file"},
	};
	for (const auto &c : cases) {
		Config cfg;
		std::string path = c.file[0] == '/' ? c.file : dir + "/" + c.file;
		ParseResult r = parse({"--mqtt", "mqtt://broker", "--mqtt-password-file", path}, cfg);
		ASSERT_TRUE(r.ok) << r.errors << "the parse opens no file";
		std::string why = read_password(cfg);
		if (!*c.why) {
			EXPECT_EQ(why, "") << c.file;
			EXPECT_EQ(cfg.mqtt_password, "s3cret");
			continue;
		}
		EXPECT_TRUE(why.starts_with("ombrixd: --mqtt-password-file: ")) << why;
		EXPECT_NE(why.find(c.why), std::string::npos) << c.file << ": " << why;
		EXPECT_EQ(std::count(why.begin(), why.end(), '\n'), 1) << why;
	}
}

// --help stops the parse where it stands, and says what came before.
TEST(Options, HelpIsAskedNotPrinted)
{
	Config cfg;
	ParseResult r = parse({"--bogus", "--help", "--period", "x"}, cfg);
	EXPECT_TRUE(r.help);
	EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), '\n'), 1) << r.errors;
	std::string text = usage();
	EXPECT_NE(text.find("  --sensor SENSOR          sim | hwmon:PATH | w1:PATH | file:PATH | exec:COMMAND | "
	                    "mqtt:TOPIC (sim)\n"), std::string::npos) << text;
	EXPECT_NE(text.find("  --heater HEATER          sim | file:PATH | exec:COMMAND | mqtt:TOPIC (sim)\n"),
	          std::string::npos) << text;
}

} // namespace
