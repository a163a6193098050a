/*
 * Checks that an error keeps its type name and exact text on its way through std::exception_ptr,
 * which is how the helpers here receive it. One table runs six WendlError types through a rethrow
 * and through describeException() and exceptionMessage(). The other tests give exceptionMessage()
 * exceptions from outside that family, and call raise() to see that it throws the type named as
 * its template argument.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

using namespace wendl;

TEST(Errors, CarryExactMessageAndStableTypeName)
{
    struct Case {
        std::exception_ptr error;
        const char *typeName;
        QString message;
    };
    const Case cases[] = {
        {std::make_exception_ptr(FormatError(QStringLiteral("Invalid binary frame"))), "FormatError",
         QStringLiteral("Invalid binary frame")},
        {std::make_exception_ptr(UpdateRequiredError(QStringLiteral("Update required: incompatible protocol"))),
         "UpdateRequiredError", QStringLiteral("Update required: incompatible protocol")},
        {std::make_exception_ptr(ArgumentError(QStringLiteral("Too many items"))), "ArgumentError",
         QStringLiteral("Too many items")},
        {std::make_exception_ptr(StateError(QStringLiteral("Session closed"))), "StateError",
         QStringLiteral("Session closed")},
        {std::make_exception_ptr(UnsupportedError(QStringLiteral("Not on this platform"))), "UnsupportedError",
         QStringLiteral("Not on this platform")},
        {std::make_exception_ptr(TimeoutError(QStringLiteral("Handshake timed out"))), "TimeoutError",
         QStringLiteral("Handshake timed out")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typeName);
        try {
            // The stored exception can only be looked at by throwing it again. Catching it by base
            // reference keeps the derived object, so typeName() answers for the concrete type.
            std::rethrow_exception(c.error);
        } catch (const WendlError &e) {
            EXPECT_STREQ(e.typeName(), c.typeName);
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(QString::fromUtf8(e.what()), c.message);
        }
        // The description is the type name, a colon and a space, then the message, as in
        // "StateError: Session closed".
        EXPECT_EQ(describeException(c.error), QString::fromLatin1(c.typeName) + QStringLiteral(": ") + c.message);
        EXPECT_EQ(exceptionMessage(c.error), c.message);
    }
}

TEST(Errors, NonWendlExceptionsAreDescribedToo)
{
    EXPECT_EQ(exceptionMessage(std::make_exception_ptr(std::runtime_error("boom"))), QStringLiteral("boom"));
    // A thrown int has no what() to read, so a fixed text stands in.
    EXPECT_EQ(exceptionMessage(std::make_exception_ptr(42)), QStringLiteral("Unknown error"));
}

TEST(Errors, RaiseThrowsTheNamedTypeWithTheExactMessage)
{
    try {
        raise<FormatError>("Invalid frame");
        FAIL() << "raise returned";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid frame"));
        EXPECT_STREQ(e.typeName(), "FormatError");
    }
    // raise() takes a QString as well as the literal used above.
    EXPECT_THROW(raise<StateError>(QStringLiteral("Session closed")), StateError);
}
