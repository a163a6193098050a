/*
 * Checks the XML built for a toast: markup characters in the title, body and payload come out as
 * entities, so the payload's own quote cannot end the launch attribute.
 */
#include "platform/toast_document.h"

#include <gtest/gtest.h>

using wendloper::native::toastDocument;

TEST(ToastDocumentTest, EscapesEveryTextAndThePayloadIntoTheDocument)
{
    const std::u16string xml =
        toastDocument(u"A & <B>", u"\"quoted\" 'text'\x01", std::u16string(u"{\"action\":\"x\"}\" extra=\"1"));
    // The \x01 of the body is absent here: XML 1.0 cannot hold that character even as a reference.
    EXPECT_EQ(xml, u"<toast launch=\"{&quot;action&quot;:&quot;x&quot;}&quot; extra=&quot;1\"><visual>"
                   u"<binding template=\"ToastGeneric\"><text>A &amp; &lt;B&gt;</text>"
                   u"<text>&quot;quoted&quot; &apos;text&apos;</text></binding></visual></toast>");
    // Without a payload the toast carries no launch arguments.
    EXPECT_EQ(toastDocument(u"t", u"b", std::nullopt).find(u"launch"), std::u16string::npos);
}
