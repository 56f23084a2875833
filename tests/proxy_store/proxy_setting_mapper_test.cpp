/*
 * Checks ProxyDataStoreMapper, which saves a ProxySetting as separate values under
 * "setting/proxy/" in the fixture's database and reads it back. Each step builds a fresh mapper
 * over the shared connection, so whatever survives between calls is held only in the store. The
 * cases cover another thread waiting on the connection's lock, which fields each proxy type keeps,
 * how stored values of other shapes are read, and that a refused save leaves the earlier setting
 * in place.
 */
#include "proxy_store/proxy_setting_mapper.hpp"

#include "core/exception.hpp"
#include "database/data_store_values.hpp"
#include "support/encrypted_database.hpp"

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/lock_types.hpp>

#include <chrono>
#include <future>
#include <optional>

namespace qv::web {
namespace {

using Value = std::optional<std::string>;

// mapper() builds a new mapper on each call, so every read goes to the store, and stored() returns
// one field's raw value, or nullopt when it is absent.
class ProxyDataStoreMapperTest : public qv::database::test::DatabaseTest {
protected:
    ProxyDataStoreMapper mapper() { return ProxyDataStoreMapper(connection()); }
    Value stored(const std::string& field) {
        return qv::database::GetValue(connection(), "setting/proxy/" + field);
    }
};

// The updater reads the setting on a thread of its own while the local servers'
// threads use the same connection under its mutex (a settings save is one
// transaction): its read waits for the holder, and so does a write.
TEST_F(ProxyDataStoreMapperTest, AnotherThreadWaitsForTheHolderOfTheConnection) {
    const ProxySetting saved(ProxySetting::Http, Uri("//proxy.test:3128"), "u", "p");
    mapper().SetProxySetting(saved);

    // The connection's mutex is recursive, so only this thread could take it again, and the two
    // async tasks have to wait until unlock.
    boost::unique_lock<boost::recursive_mutex> holder(connection().mutex());
    auto read = std::async(std::launch::async, [this] { return mapper().GetProxySetting(); });
    auto write =
        std::async(std::launch::async, [this] { mapper().SetProxySetting(ProxySetting()); });
    // The read gets 300 ms to finish if it were not blocked, and the write has been waiting for
    // that same time, so a zero wait is enough to see that it is held too.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(write.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    holder.unlock();

    ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const ProxySetting seen = read.get();
    write.get();
    // Whichever came first, the reader saw a whole setting.
    EXPECT_TRUE(seen == saved || seen == ProxySetting()) << seen.address().text();
}

TEST_F(ProxyDataStoreMapperTest, SettingsReadBackAsSaved) {
    const ProxySetting system(ProxySetting::System, Uri(), "", "");
    // With nothing stored, the mapper reports the System type with an empty address and empty
    // credentials.
    EXPECT_EQ(system, mapper().GetProxySetting());  // nothing stored yet

    struct Case {
        const char* name;
        ProxySetting saved;
        ProxySetting read;
        Value address, username, password;
    };
    const Uri address("//proxy.test:1080");
    // Username and password are stored only when not empty, and the password's special characters
    // come back unchanged. None keeps the credentials but drops the address and reads back as a
    // default ProxySetting, and System stores none of the three fields.
    const Case cases[] = {
        {"socks5", ProxySetting(ProxySetting::Socks5, address, "user", "pass%_,/"),
         ProxySetting(ProxySetting::Socks5, address, "user", "pass%_,/"),
         Value("//proxy.test:1080"), Value("user"), Value("pass%_,/")},
        {"socks5 without password", ProxySetting(ProxySetting::Socks5, address, "user", ""),
         ProxySetting(ProxySetting::Socks5, address, "user", ""), Value("//proxy.test:1080"),
         Value("user"), std::nullopt},
        {"http keeps credentials", ProxySetting(ProxySetting::Http, address, "u", "p"),
         ProxySetting(ProxySetting::Http, address, "u", "p"), Value("//proxy.test:1080"),
         Value("u"), Value("p")},
        {"socks4", ProxySetting(ProxySetting::Socks4, address, "", ""),
         ProxySetting(ProxySetting::Socks4, address, "", ""), Value("//proxy.test:1080"),
         std::nullopt, std::nullopt},
        {"none drops the address", ProxySetting(ProxySetting::None, address, "u", "p"),
         ProxySetting(), std::nullopt, Value("u"), Value("p")},
        {"system stores nothing", ProxySetting(ProxySetting::System, address, "u", "p"), system,
         std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mapper().SetProxySetting(c.saved);
        EXPECT_EQ(c.read, mapper().GetProxySetting());
        EXPECT_EQ(c.address, stored("address"));
        EXPECT_EQ(c.username, stored("username"));
        EXPECT_EQ(c.password, stored("password"));
    }
    // No value is stored at the parent key itself, only its fields.
    EXPECT_EQ(std::nullopt, qv::database::GetValue(connection(), "setting/proxy"));

    mapper().SetProxySetting(cases[0].saved);
    // After reopen() the last saved setting must still read back the same.
    reopen();
    EXPECT_EQ(cases[0].read, mapper().GetProxySetting());
}

TEST_F(ProxyDataStoreMapperTest, StoredValuesOfOtherShapes) {
    // An address without the leading "//" is still split into host and port.
    qv::database::StoreValue(connection(), "setting/proxy/type", "1");
    qv::database::StoreValue(connection(), "setting/proxy/address", "proxy:3128");
    const ProxySetting bare = mapper().GetProxySetting();
    EXPECT_EQ("proxy", bare.address().host());
    EXPECT_EQ("3128", bare.address().port());

    qv::database::DeleteValue(connection(), "setting/proxy/address");
    // With a type stored but no address, reading throws NotFound.
    EXPECT_THROW(mapper().GetProxySetting(), qv::NotFound);

    // Type numbers out of range fall back to System, while a type that is not a number at all
    // throws bad_lexical_cast.
    for (const char* unknown : {"9", "-1"}) {
        qv::database::StoreValue(connection(), "setting/proxy/type", unknown);
        EXPECT_EQ(ProxySetting::System, mapper().GetProxySetting().type()) << unknown;
    }
    qv::database::StoreValue(connection(), "setting/proxy/type", "socks");
    EXPECT_THROW(mapper().GetProxySetting(), boost::bad_lexical_cast);
}

TEST_F(ProxyDataStoreMapperTest, RefusedSaveKeepsThePreviousSetting) {
    const ProxySetting previous(ProxySetting::Socks5, Uri("//proxy.test:1080"), "user", "pass");
    mapper().SetProxySetting(previous);

    // Types 5 and -1 are refused with ParameterException, and each time the earlier setting still
    // reads back whole.
    for (const int type : {5, -1}) {
        EXPECT_THROW(mapper().SetProxySetting(ProxySetting(static_cast<ProxySetting::Type>(type),
                                                           Uri("//other:1"), "", "")),
                     qv::ParameterException)
            << type;
        EXPECT_EQ(previous, mapper().GetProxySetting());
    }
    // The empty address is refused by the store after the old setting was deleted:
    // the deletion must not stay.
    EXPECT_THROW(mapper().SetProxySetting(ProxySetting(ProxySetting::Http, Uri(), "", "")),
                 qv::ParameterException);
    // The setting read back whole shows that its type, address and credentials were all kept.
    EXPECT_EQ(previous, mapper().GetProxySetting());
}

}  // namespace
}  // namespace qv::web
