/*
 * Tests the pool that lends OpenGL contexts by slot: which slot is handed out, how the current
 * slot is recorded, when queued vertex arrays are deleted, and how clear and init empty and refill
 * it. The pool is one object for the whole process, with the tests' own context in slot 0 and
 * shared contexts in slots 1 to 7. What one test lends or clears would therefore show up in the
 * next, so each test gives back its slots and ends with slot 0's context in place. Calls that
 * break a precondition run as death tests, which leave this process's pool untouched.
 */
#include "gl_test_support.hpp"

#include <zk_test_support/log_capture.hpp>

#include <QOpenGLContext>
#include <QPointer>

using zk::graphics::gl_context_pool;
using zk::graphics::test::gl;
using zk::graphics::test::make_slot_current;

namespace {

const char* const kExhausted = "Error, there are no opengl contexts available anymore for the required operation.";

// The pool reports exhaustion by throwing a QString, which is returned here for comparison. When a
// slot is free the result is a null string, and nothing has to be given back because asking does
// not mark the slot.
QString next_error()
{
    try {
        gl_context_pool::instance().next_available_context();
    } catch (const QString& text) {
        return text;
    }
    return {};
}

// A vertex array exists once it was bound.
GLuint make_vao_in_current_context()
{
    // The functions and the new name both belong to whichever context is current, so the caller
    // has to make the intended slot current first.
    auto* f = QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_3_3_Core>();
    GLuint name = 0;
    f->glGenVertexArrays(1, &name);
    f->glBindVertexArray(name);
    f->glBindVertexArray(0);
    return name;
}

} // namespace

class ContextPool : public zk::graphics::test::gl_fixture
{ };

TEST_F(ContextPool, LendsTheLowestFreeSlotAndRefusesWhenAllAreLent)
{
    auto& pool = gl_context_pool::instance();
    // Slot 0 counts as in use from the start, so eight slots leave seven to lend.
    ASSERT_EQ(pool.available_contexts(), 7);
    EXPECT_EQ(pool.surface_format().version(), gl().context->format().version());
    // Every shared context is really in the share group of slot 0.
    for (int i = 1; i < zk::graphics::MAX_OPENGL_CONTEXTS; ++i) {
        ASSERT_NE(pool.context_at(i).context, nullptr) << i;
        EXPECT_EQ(pool.context_at(i).index, i);
        EXPECT_TRUE(QOpenGLContext::areSharing(pool.context_at(i).context, gl().context.get()));
    }
    EXPECT_EQ(pool.next_available_context().index, 1);
    EXPECT_EQ(pool.next_available_context().index, 1); // not marked by asking
    // Each turn takes the lowest free slot and marks it, so the loop lends 1, 2 and so on up to 7.
    for (int i = 1; i < 8; ++i)
        pool.use_context(pool.next_available_context().index);
    EXPECT_EQ(pool.available_contexts(), 0);
    EXPECT_EQ(next_error(), QString::fromLatin1(kExhausted));
    EXPECT_EQ(pool.available_contexts(), 0);
    // Lending is only bookkeeping: seven slots are now taken, yet slot 0 is still the current one.
    EXPECT_EQ(pool.current_context_id(), 0);

    // With all the others lent, the slot just released is the only possible answer.
    pool.release_context(3);
    EXPECT_EQ(pool.next_available_context().index, 3);
    pool.use_context(3);
    // The pool outlives this test, and later ones count on seven free slots.
    for (int i = 1; i < 8; ++i)
        pool.release_context(i);
    EXPECT_EQ(pool.available_contexts(), 7);
}

TEST_F(ContextPool, RecordsTheCurrentContextAndRefusesForeignOnes)
{
    auto& pool = gl_context_pool::instance();
    make_slot_current(4);
    EXPECT_EQ(pool.current_context_id(), 4);
    QOpenGLContext foreign;
    // A context outside the pool is refused with false, and the recorded slot stays at 4.
    EXPECT_FALSE(pool.set_current_context(&foreign));
    EXPECT_EQ(pool.current_context_id(), 4);
    // Only the record moves to slot 0 here; Qt still has slot 4's context current until the next
    // make_slot_current brings the two back in step.
    EXPECT_TRUE(pool.set_current_context(gl().context.get()));
    EXPECT_EQ(pool.context_index(gl().context.get()), 0);
    // Nothing current: -1 whatever slot is recorded.
    make_slot_current(0);
    gl().context->doneCurrent();
    EXPECT_EQ(pool.current_context_id(), -1);
    make_slot_current(0);
    // A second init changes nothing but the current index.
    make_slot_current(5);
    QOpenGLContext* slot1 = pool.context_at(1).context;
    // Slot 6's context is passed instead of slot 0's, so a pool that wrongly started over would
    // show it in slot 0.
    pool.init(pool.context_at(6).context, gl().f);
    EXPECT_EQ(pool.context_at(0).context, gl().context.get());
    EXPECT_EQ(pool.context_at(1).context, slot1);
    make_slot_current(0);
    EXPECT_EQ(pool.current_context_id(), 0);
}

TEST_F(ContextPool, VertexArraysQueuedForASlotDieOnlyInThatSlot)
{
    auto& pool = gl_context_pool::instance();
    make_slot_current(2);
    const GLuint name = make_vao_in_current_context();
    ASSERT_NE(name, 0u);
    make_slot_current(0);
    // Vertex arrays are not shared between contexts. Slot 0 is current here, so the name can only
    // be queued for slot 2, not deleted at once.
    pool.garbage_collect_vao(name, 2);
    EXPECT_EQ(pool.queued_vaos(2), 1u);
    // Passing through slots 3 and 0 must leave slot 2's queue alone, as the same number could name
    // another vertex array there.
    make_slot_current(3);
    make_slot_current(0);
    EXPECT_EQ(pool.queued_vaos(2), 1u);
    // Recording slot 2 as current flushes its queue in its own context.
    ASSERT_TRUE(pool.context_at(2).context->makeCurrent(gl().surface.get()));
    auto* f2 = QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_3_3_Core>();
    // The context was made current through Qt alone, not with make_slot_current, so the pool has
    // not flushed yet and the name can still be seen alive.
    EXPECT_TRUE(f2->glIsVertexArray(name));
    pool.set_current_context(2);
    EXPECT_EQ(pool.queued_vaos(2), 0u);
    EXPECT_FALSE(f2->glIsVertexArray(name));
    make_slot_current(0);
}

TEST_F(ContextPool, ClearKeepsSlotZeroAndContextsStillLent)
{
    zk::test_support::log_capture log;
    auto& pool = gl_context_pool::instance();
    pool.use_context(pool.next_available_context().index); // a borrower holds slot 1
    QOpenGLContext* lent = pool.context_at(1).context;
    // A QPointer turns null when its object is deleted, so the deletion can be checked without
    // touching a dangling pointer.
    QPointer<QOpenGLContext> watch(lent);
    pool.clear();
    EXPECT_EQ(pool.context_at(0).context, nullptr);
    EXPECT_EQ(pool.context_at(2).context, nullptr);
    EXPECT_TRUE(gl().context->isValid()); // the widget's context is not the pool's to delete
    EXPECT_TRUE(pool.in_use(0));
    ASSERT_FALSE(watch.isNull()) << "a lent context was deleted under its borrower";
    EXPECT_TRUE(lent->makeCurrent(gl().surface.get()));

    // A later init fills the pool anew, around the context still lent.
    ASSERT_TRUE(gl().context->makeCurrent(gl().surface.get()));
    pool.init(gl().context.get(), gl().f);
    // Eight slots less slot 0 and the slot 1 still lent.
    EXPECT_EQ(pool.available_contexts(), 6);
    EXPECT_EQ(pool.context_at(1).context, lent);
    EXPECT_EQ(pool.current_context_id(), 0);
    pool.release_context(1); // the borrower gives it back: now it goes
    EXPECT_TRUE(watch.isNull());
    // The count stays at 6 although slot 1 was released: its context is gone, and only the clear
    // and init below fill the slot again.
    EXPECT_EQ(pool.available_contexts(), 6);

    // With every slot free again a full refill follows clear and init.
    pool.clear();
    pool.init(gl().context.get(), gl().f);
    EXPECT_EQ(pool.available_contexts(), 7);
}

TEST_F(ContextPool, SharedContextsThatCannotJoinTheShareGroupAreNotLent)
{
    zk::test_support::log_capture log;
    auto& pool = gl_context_pool::instance();
    // An init on a filled pool keeps the contexts it has, so the pool must be emptied for the
    // broken one to be taken.
    pool.clear();
    // A context that was never created cannot share: every shared context fails to join it.
    QOpenGLContext broken;
    // The format is the usual one, which leaves the missing create() as the only difference from a
    // working context.
    broken.setFormat(zk::graphics::test::core_format());
    pool.init(&broken, gl().f);
    EXPECT_EQ(pool.available_contexts(), 0);
    EXPECT_EQ(next_error(), QString::fromLatin1(kExhausted));
    // One message for each of the slots 1 to 7.
    EXPECT_EQ(log.containing("Could not create the shared OpenGL context of slot").size(), 7u);
    // Slot 0 points at the local variable `broken`, so the pool has to let go of it before the
    // test returns.
    pool.clear();
    ASSERT_TRUE(gl().context->makeCurrent(gl().surface.get()));
    pool.init(gl().context.get(), gl().f);
    EXPECT_EQ(pool.available_contexts(), 7);
}

TEST_F(ContextPool, BrokenPreconditionsEndTheProcess)
{
    auto& pool = gl_context_pool::instance();
    // Valid slots are 0 to 7, so 8 and -1 are the nearest values outside on either side.
    ZK_EXPECT_DEATH(pool.garbage_collect_vao(1, 8), "context_index < MAX_OPENGL_CONTEXTS");
    ZK_EXPECT_DEATH(pool.garbage_collect_vao(1, -1), "context_index >= 0");
    // Slot 0 is in use already and slot 5 is free, so each call meets the opposite of the state it
    // requires. The brackets are escaped because the expected text is a regular expression.
    ZK_EXPECT_DEATH(pool.use_context(0), "!m_in_use\\[c\\]");
    ZK_EXPECT_DEATH(pool.release_context(5), "m_in_use\\[c\\]");
    ZK_EXPECT_DEATH(pool.set_current_context(8), "idx < MAX_OPENGL_CONTEXTS");
}

// Relies on main having switched the share group checks on. The context is released in the death
// test's child process, so the parent keeps its own.
TEST(ShareGroupCheck, AGlWrapperWithoutACurrentContextEndsTheProcess)
{
    ZK_EXPECT_DEATH(
        {
            gl().context->doneCurrent();
            zk::graphics::gl_buffer buffer(gl().f, zk::graphics::gl_buffer::VBO);
        },
        "a context of the pool's share group is current");
    make_slot_current(0);
}
