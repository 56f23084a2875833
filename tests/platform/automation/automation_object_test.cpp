/*
 * Tests the automation layer's per-thread initialisation count, moniker binding, class
 * registration and active-object table. Initialized wraps initialize_thread and
 * uninitialize_thread around a test scope, so bind_moniker and create_instance, which answer
 * kNotInitialized on a thread that was never initialised, can run. Registrations are scoped
 * values. Each test checks that once a Registration is destroyed, its class or object can no
 * longer be found and Object::live_count is back where it started.
 */
#include "platform/automation/automation_object.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv::platform::automation {
namespace {

// Initialises the calling thread for the length of a test.
class Initialized {
public:
    Initialized() { initialize_thread(); }
    ~Initialized() { uninitialize_thread(); }
};

TEST(ThreadInitialization, IsCountedPerThreadAndNeverBelowZero) {
    EXPECT_FALSE(thread_initialized());
    // More uninitialisations than initialisations leave the count at zero, so
    // the next initialisation is a first one again.
    uninitialize_thread();
    uninitialize_thread();
    // initialize_thread answers kOk for the first open initialisation on a thread and kFalse for a
    // nested one. So after two initialisations and one uninitialisation, the thread still counts
    // as initialised.
    EXPECT_EQ(initialize_thread(), kOk);
    EXPECT_EQ(initialize_thread(), kFalse);
    uninitialize_thread();
    EXPECT_TRUE(thread_initialized()) << "one initialisation is still open";

    // Another thread starts from its own count, whatever this one holds.
    ResultCode first_there = kFail;
    bool initialized_after = true;
    // The lambda captures by reference, which holds because join returns only after it finishes.
    // kFail and true start as values the thread must overwrite.
    std::thread([&] {
        first_there = initialize_thread();
        uninitialize_thread();
        initialized_after = thread_initialized();
    }).join();
    EXPECT_EQ(first_there, kOk);
    EXPECT_FALSE(initialized_after);
    EXPECT_TRUE(thread_initialized());

    uninitialize_thread();
    EXPECT_FALSE(thread_initialized());
}

TEST(ThreadInitialization, IsNeededToBindOrCreate) {
    // A non-null pointer is put in first, so the check below shows that the refused call writes
    // nullptr to its output.
    Object* out = reinterpret_cast<Object*>(0x1);
    EXPECT_EQ(bind_moniker(u"winmgmts:", Interface::dispatch, &out), kNotInitialized);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(create_instance(u"{00000000-0000-0000-0000-000000000001}", Interface::unknown, &out),
              kNotInitialized);
}

TEST(BindMoniker, KnowsOnlyTheQueryService) {
    const Initialized initialized;
    Object* out = nullptr;
    // Only the winmgmts: moniker is known. Any other gives kInvalidMoniker and leaves the output
    // null.
    EXPECT_EQ(bind_moniker(u"clock:now", Interface::dispatch, &out), kInvalidMoniker);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(bind_moniker(u"winmgmts:", Interface::dispatch, &out), kOk);
    ASSERT_NE(out, nullptr);
    // release returns the remaining count, so 0 shows that the bound object was held by this
    // pointer alone.
    EXPECT_EQ(out->release(), 0u);
}

// An object of a registered class that remembers the file it loaded.
class Document : public Object {
public:
    // Static, so the test can read what load received without keeping a typed pointer to the
    // instance.
    static inline std::u16string last_loaded;

    ResultCode load(std::u16string_view file_name, std::uint32_t) noexcept override {
        last_loaded = std::u16string(file_name);
        return kOk;
    }

protected:
    // These are the interfaces this class answers to. Enumerator is left out, and the query in the
    // test below relies on that.
    bool offers(Interface wanted) const noexcept override {
        return wanted == Interface::unknown || wanted == Interface::dispatch ||
               wanted == Interface::persist_file;
    }
};

constexpr char16_t kDocumentClass[] = u"{6A3F0E12-4B7C-4D21-9E3A-0C5D7B8F1A24}";

TEST(Classes, AreFoundByIdOrProgramIdWhileRegistered) {
    const Initialized initialized;
    const std::size_t live = Object::live_count();
    std::u16string id;
    {
        const Registration registration =
            register_class(kDocumentClass, u"Tevrin.Document", [] { return new Document; });
        // Lookup by program id ignores case and yields the class id in lowercase braces, as the
        // next check shows.
        ASSERT_EQ(class_id_from_text(u"tevrin.DOCUMENT", id), kOk);
        EXPECT_EQ(id, u"{6a3f0e12-4b7c-4d21-9e3a-0c5d7b8f1a24}");
        Ref<Object> object;
        ASSERT_EQ(create_instance(id, Interface::persist_file, object.out()), kOk);
        EXPECT_EQ(object->load(u"/tmp/x", 0), kOk);
        EXPECT_EQ(Document::last_loaded, u"/tmp/x");
        Object* other = nullptr;
        EXPECT_EQ(object->query(Interface::enumerator, &other), kNoInterface);
        EXPECT_EQ(other, nullptr);
    }
    // Leaving the block destroyed the Registration and the Ref, so no Document is left alive.
    EXPECT_EQ(Object::live_count(), live);
    EXPECT_EQ(class_id_from_text(u"Tevrin.Document", id), kInvalidClassText);
    // A braced id one hex digit short is rejected as bad text.
    EXPECT_EQ(class_id_from_text(u"{6A3F0E12-4B7C-4D21-9E3A-0C5D7B8F1A2}", id), kInvalidClassText);
    Object* out = nullptr;
    // A well-formed id whose class is no longer registered gives kClassNotRegistered, which is
    // distinct from bad text.
    EXPECT_EQ(create_instance(u"{6a3f0e12-4b7c-4d21-9e3a-0c5d7b8f1a24}", Interface::unknown, &out),
              kClassNotRegistered);
}

TEST(ActiveObjects, AreHeldByTheirRegistration) {
    const Initialized initialized;
    const std::size_t live = Object::live_count();
    Object* out = nullptr;
    // Before registration, the class has no active object.
    EXPECT_EQ(get_active_object(kDocumentClass, Interface::dispatch, &out), kObjectUnavailable);
    {
        Object* running = new Document;
        const Registration registration = register_active_object(kDocumentClass, running);
        running->release();  // the table keeps it alive
        // The lookup accepts the id in lowercase although it was registered in uppercase. It hands
        // out the very same object with a new reference, which is released next.
        ASSERT_EQ(
            get_active_object(u"{6a3f0e12-4b7c-4d21-9e3a-0c5d7b8f1a24}", Interface::dispatch, &out),
            kOk);
        EXPECT_EQ(out, running);
        out->release();
    }
    EXPECT_EQ(Object::live_count(), live);
}

}  // namespace
}  // namespace qv::platform::automation
