// What the week-summary benchmarks share: the apps and title topics of their
// made-up window events, and the summary query (flood, filter_keyvals, merge
// by app and title, categorise with 30 rules) over one bucket.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bench {

inline constexpr const char* kApps[] = {"code",    "firefox", "chrome",   "slack",       "terminal", "vim",     "thunderbird",
                                        "spotify", "zoom",    "teams",    "obsidian",    "gimp",     "inkscape", "libreoffice",
                                        "evince",  "nautilus", "discord", "signal",      "steam",    "vlc"};
inline constexpr const char* kTopics[] = {"invoice",  "roadmap", "standup", "kernel",  "parser",  "budget", "recipe",
                                          "football", "travel",  "hiring",  "design",  "backlog", "review", "release",
                                          "taxes",    "music",   "podcast", "lecture", "garden",  "chess",  "poetry",
                                          "server",   "network", "thesis",  "news"};

// The window title of event `i`: repeats often enough for the merge to
// matter, with a topic the rules look for.
inline std::string title_of(long i) {
  return fmt::format("{} - notes {} - {}", kTopics[(i / 7) % 25], (i / 3) % 40, kApps[i % 20]);
}

// The summary query over `bucket`.
inline std::string summary_query(std::string_view bucket) {
  std::string rules = "[";
  for (int k = 0; k < 25; ++k) {
    rules += fmt::format("[[\"{}\", \"{}\"], {{\"type\": \"regex\", \"regex\": \"\\b{}\\b\", \"ignore_case\": {}}}], ",
                         k % 2 ? "Work" : "Personal", kTopics[k], kTopics[k], k % 3 == 0 ? "true" : "false");
  }
  rules +=
      "[[\"Work\", \"Programming\"], {\"type\": \"regex\", \"regex\": \"^(code|vim|terminal)$\", \"select_keys\": "
      "[\"app\"]}], "
      "[[\"Work\"], {\"type\": \"regex\", \"regex\": \"slack|teams|zoom\"}], "
      "[[\"Media\"], {\"type\": \"regex\", \"regex\": \"spotify|vlc\"}], "
      "[[\"Media\", \"Design\"], {\"type\": \"regex\", \"regex\": \"gimp|inkscape\", \"priority\": 50}], "
      "[[\"Comms\"], {\"type\": \"regex\", \"regex\": \"(?<!thunder)bird|discord|signal\"}]]";
  std::string apps = "[";
  for (int k = 0; k < 15; ++k) apps += fmt::format("{}\"{}\"", k ? ", " : "", kApps[k]);
  apps += "]";
  return fmt::format(
      "events = query_bucket(\"{}\");\n"
      "events = flood(events);\n"
      "events = filter_keyvals(events, \"app\", {});\n"
      "events = merge_events_by_keys(events, [\"app\", \"title\"]);\n"
      "events = categorize(events, {});\n"
      "RETURN = {{\"duration\": sum_durations(events), \"events\": events}};\n",
      bucket, apps, rules);
}

}  // namespace bench
