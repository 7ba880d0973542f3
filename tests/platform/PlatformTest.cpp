#include "platform/JsonFileStore.h"
#include "platform/LocalizedStrings.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Redact.h"
#include "support/TestSupport.h"

#include <QObject>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace nimo;
using namespace nimo::platform;

TEST(MainQueue, RunsOnMainAndDropsForGoneOwner) {
    auto owner = std::make_unique<QObject>();
    int ran = 0;
    bool onMain = false;
    std::thread worker([&, o = owner.get()] {
        postToMain(o, [&] {
            ++ran;
            onMain = isMainThread();
        });
    });
    worker.join();
    ASSERT_TRUE(test::waitUntil([&] { return ran == 1; }));
    EXPECT_TRUE(onMain);

    auto gone = std::make_unique<QObject>();
    postToMain(gone.get(), [&] { ++ran; });
    postToMainAfter(gone.get(), 1, [&] { ++ran; });
    gone.reset();
    int later = 0;
    postToMainAfter(owner.get(), 20, [&] { ++later; });
    ASSERT_TRUE(test::waitUntil([&] { return later == 1; }));
    EXPECT_EQ(ran, 1);
}

TEST(Redact, HidesSecretsAtAnyDepth) {
    nlohmann::json body = {{"email", "a@b.c"},
                           {"password", "hunter2"},
                           {"nested", {{"Token", "abc"}, {"list", {{{"re_password", "x"}}}}}}};
    const std::string text = redacted(body).dump();
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("abc"), std::string::npos);
    EXPECT_NE(text.find("a@b.c"), std::string::npos);
    EXPECT_EQ(redactedForm("email=a&password=p%20w&token=t&x=1"),
              "email=a&password=<redacted>&token=<redacted>&x=1");
    EXPECT_EQ(redactedForm(""), "");
}

// The one-pass dump must print exactly what redacting a copy and dumping it prints.
TEST(Redact, OnePassDumpReadsAsTheRedactedCopy) {
    using nlohmann::json;
    const json rows[] = {
        json::object(),
        json::array(),
        nullptr,
        json::parse(R"({"code":0,"msg":"ok","data":{"email":"a@b.c","u":-5,"big":18446744073709551615}})"),
        json::parse(R"({"Token":"t","nested":[{"PASSWORD":"p"},{"sub_uuid":"s","ok":true}],"f":0.1})"),
        json::parse(R"({"q\"uote":"back\\slash","ctl":"a\u0001\n","uni":"香港","e":1e300,"n":false})"),
        json::parse(R"([1,-2,3.25,"x",[],{},{"authorization":{"deep":"x"}}])"),
        json{{"bad utf8", std::string("\xff\xfeok")}, {std::string("k\xc3"), 1}},
        json("a plain string"),
        json(-1.5),
    };
    for (const json& value : rows) {
        const std::string clean = redacted(value).dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(redactedDump(value), clean) << clean;
        EXPECT_EQ(holdsSecretField(value), clean.find(kRedacted) != std::string::npos) << clean;
    }
    for (const char* name : {"TOKEN", "Authorization", "Sub_UUID", "re_Password"})
        EXPECT_TRUE(isSecretField(name)) << name;
    for (const char* name : {"tokens", "", "passwor", "sub-uuid"})
        EXPECT_FALSE(isSecretField(name)) << name;
}

TEST(Redact, OutsideTextIsEscapedForOneLogLine) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"香港 01", "香港 01"},
        {"", ""},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"\xff\xfe bad", "\\xff\\xfe bad"},
        {"\xe6\x97", "\\xe6\\x97"},                      // a cut sequence
        {"\xc2\x85next", "\\u0085next"},                 // C1 next-line
        {"abc\xe2\x80\xaegpj.exe", "abc\\u202egpj.exe"}, // right-to-left override
        {"\xe2\x80\xa8", "\\u2028"},
        {std::string(300, 'a'), std::string(200, 'a') + "...(+100 bytes)"},
        {std::string(199, 'a') + "香", std::string(199, 'a') + "...(+3 bytes)"}, // never half a character
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(escapedForLog(in), out) << in.substr(0, 40);
    EXPECT_EQ(escapedForLog(std::string(1 << 20, 'x'), 10), "xxxxxxxxxx...(+1048566 bytes)");
}

TEST(LocalizedStrings, MissingKeyYieldsKey) {
    EXPECT_EQ(localizedString("No such key"), "No such key");
    EXPECT_NE(localizedString("Proxy: On"), "Proxy: On");
}

TEST(Log, CaptureSeesEveryChannel) {
    ScopedLogCapture capture;
    EXPECT_TRUE(consoleLogWanted()); // a capture sees every line, wherever stderr goes
    SystemLog("VPNTunnelManager").info("VPN配置保存成功");
    consoleLog("console line");
    printLine("stdout line");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].category, "VPNTunnelManager");
    EXPECT_EQ(records[0].level, LogLevel::Info);
    EXPECT_EQ(capture.lines(LogChannel::Stdout), std::vector<std::string>{"stdout line"});
    EXPECT_TRUE(capture.contains("保存成功"));
}

TEST(Paths, FollowXdgVariables) {
    test::TempXdg xdg;
    EXPECT_EQ(paths::settingsFile(), xdg.path("XDG_CONFIG_HOME") + "/nimo/settings.json");
    EXPECT_EQ(paths::runtimeDir(), xdg.path("XDG_RUNTIME_DIR") + "/nimo");
    EXPECT_EQ(paths::sharedContainer(), xdg.path("XDG_CONFIG_HOME") + "/nimo/group.com.nimomac.qn");
}

// Texts that reach a log or a toast without being valid JSON: a reply cut off mid-body, HTML, a
// form, an error quoting a URL with credentials.
TEST(Redact, TextsThatAreNotJsonStillHideTheirSecrets) {
    struct Case {
        const char* text;
        const char* secret; // must be gone
        const char* kept;   // must still be there
    };
    const Case cases[] = {
        {R"({"code":0,"data":{"token":"TK-CUT-OFF)", "TK-CUT-OFF", R"("code":0)"},
        {R"({"data":{"Token" :  "TK-1\"x", "user":"u@x"}})", "TK-1", "u@x"},
        {R"({"password":12345,"user":"me"})", "12345", "me"},
        {"<html>token=TK-FORM&next=/home</html>", "TK-FORM", "next=/home"},
        {"sub_uuid=SUB-1 tail", "SUB-1", "tail"},
        {"隧道主机无法连接：https://alice:PW-URL@h.example:8443/p（超时）", "PW-URL", "h.example:8443/p"},
        {"see http://bob@h/x and https://c:PW-2@k", "PW-2", "https://k"},
        {"tokenizer=fine", "", "tokenizer=fine"},
    };
    for (const auto& c : cases) {
        const std::string out = nimo::platform::redactedText(c.text);
        if (*c.secret) {
            EXPECT_EQ(out.find(c.secret), std::string::npos) << c.text << " -> " << out;
        }
        EXPECT_NE(out.find(c.kept), std::string::npos) << c.text << " -> " << out;
    }
    EXPECT_EQ(nimo::platform::withoutUrlCredentials("http://u:p@h:1/x?a=b"), "http://h:1/x?a=b");

    // Cut on a character boundary, marked as cut.
    const std::string chinese = "隧道服务没有应答"; // 3 bytes a character
    EXPECT_EQ(nimo::platform::truncatedText(chinese, 7), "隧道…");
    EXPECT_EQ(nimo::platform::truncatedText(chinese, 100), chinese);
    EXPECT_LE(nimo::platform::truncatedText(std::string(10 << 20, 'm'), 512).size(), 512u + 3u);
}

// No folder above a private file is ever open to others: not under a permissive umask, not for the
// runtime folder when the session has none.
TEST(Paths, FoldersAreMadePrivateWhateverTheUmask) {
    nimo::test::TempXdg xdg;
    const mode_t old = ::umask(0);
    const std::string deep = xdg.path("XDG_CONFIG_HOME") + "/a/b/c";
    EXPECT_TRUE(nimo::platform::paths::ensureDir(deep, 0700));
    nimo::platform::JsonFileStore store(xdg.path("XDG_DATA_HOME") + "/x/y/settings.json");
    EXPECT_TRUE(store.set("k", 1));
    ::umask(old);
    for (const std::string& dir :
         {xdg.path("XDG_CONFIG_HOME") + "/a", xdg.path("XDG_CONFIG_HOME") + "/a/b", deep,
          xdg.path("XDG_DATA_HOME") + "/x", xdg.path("XDG_DATA_HOME") + "/x/y"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    std::string why;
    EXPECT_TRUE(nimo::platform::paths::isPrivateDir(deep, &why)) << why;
    ::chmod(deep.c_str(), 0755);
    EXPECT_FALSE(nimo::platform::paths::isPrivateDir(deep, &why));

    // Without a runtime folder: one below the user's own state folder, never a name under /tmp.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    const std::string runtime = nimo::platform::paths::runtimeHome();
    qputenv("XDG_RUNTIME_DIR", saved);
    EXPECT_EQ(runtime.rfind(xdg.path("XDG_STATE_HOME"), 0), 0u) << runtime;
}
