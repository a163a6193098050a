#include "groups/group_message_index.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wendl;

namespace {

using List = std::vector<GroupMessage>;

GroupMessage message(const char *id)
{
    return std::make_shared<Json>(Json{{"id", id}, {"text", "hi"}});
}

// What a walk from the first message answers.
GroupMessage walked(const List &messages, const QString &id)
{
    for (const GroupMessage &held : messages) {
        const std::string *text = json::rawTextField(*held, "id");
        if (text && *text == id.toStdString()) {
            return held;
        }
    }
    return nullptr;
}

// Each step changes the list; after each, the index answers as the walk for every id once held
// and for one never held, and the lists of earlier steps, asked again, are answered alike.
TEST(GroupMessageIndexTest, AnswersAsAWalkAfterEveryChangeOfTheList)
{
    struct Step {
        const char *name;
        std::function<void(List &)> apply;
    };
    const std::vector<Step> steps = {
        {"first messages", [](List &l) { l = {message("a"), message("b"), message("c")}; }},
        {"one added", [](List &l) { l.push_back(message("d")); }},
        {"oldest dropped, one added", [](List &l) {
             l.erase(l.begin());
             l.push_back(message("e"));
         }},
        {"a copy in the middle", [](List &l) { l[1] = std::make_shared<Json>(*l[1]); }},
        {"the last dropped", [](List &l) { l.pop_back(); }},
        {"an id again", [](List &l) { l.push_back(message("c")); }},
        {"the first of the pair dropped", [](List &l) { l.erase(l.begin() + 1); }},
        {"one without an id", [](List &l) { l.push_back(std::make_shared<Json>(Json{{"text", "x"}})); }},
        {"one in the middle dropped", [](List &l) { l.erase(l.begin() + 1); }},
        {"cleared", [](List &l) { l.clear(); }},
        {"new ones", [](List &l) { l = {message("f"), message("a")}; }},
    };
    const QStringList ids = {"a", "b", "c", "d", "e", "f", "never"};
    GroupMessageIndex index;
    List list;
    std::vector<List> earlier;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.apply(list);
        earlier.push_back(list);
        for (const List &asked : {list, earlier.front(), list}) {
            for (const QString &id : ids) {
                EXPECT_EQ(index.find(asked, id), walked(asked, id)) << id.toStdString();
            }
        }
    }
}

} // namespace
