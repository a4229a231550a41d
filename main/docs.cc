// The man page and the bash completion of lumocli from its command tree.
#include "main/docs.h"

#include <set>
#include <utility>

#include "platform/cli/flag_set.h"
#include "platform/cli/help.h"

namespace lumo::docs {

namespace {

using cli::Command;
using cli::Flag;
using cli::FlagKind;

using cli::HelpCommand;
using cli::HelpFlag;
using cli::VersionFlag;

// Builds the record from the two texts the help itself uses: FlagForms gives the accepted names
// and FlagLine the help line, cut at its first tab into synopsis and usage. A new kind of flag
// counts as reading a value unless it is kBool. The caller states builtin, since the Flag does not
// say who added it.
FlagDoc Describe(const Flag& flag, bool builtin) {
  FlagDoc doc;
  doc.forms = cli::FlagForms(flag.name);
  doc.takes_value = flag.kind != FlagKind::kBool;
  const std::string line = cli::FlagLine(flag);
  const size_t tab = line.find('\t');
  doc.synopsis = line.substr(0, tab);
  // Without a tab, find gives npos: the substr above then takes the whole line as the synopsis,
  // and this test keeps the usage empty. Without the test, npos + 1 would wrap to 0 and copy the
  // whole line into the usage.
  doc.usage = tab == std::string::npos ? "" : line.substr(tab + 1);
  doc.builtin = builtin;
  return doc;
}

// Names and aliases of the commands of a level, the help command's last.
std::vector<std::string> LevelWords(const std::vector<Command>& commands) {
  std::vector<std::string> words;
  for (const Command& command : commands) {
    words.push_back(command.name);
    words.insert(words.end(), command.aliases.begin(), command.aliases.end());
  }
  // The help command is not among the declared commands, so its words are added here. A level
  // without commands would still yield these words, which is why WalkCommand asks for LevelWords
  // only when there are subcommands.
  words.push_back(HelpCommand().name);
  words.insert(words.end(), HelpCommand().aliases.begin(), HelpCommand().aliases.end());
  return words;
}

// Adds the command at path and everything below it.
void WalkCommand(std::vector<std::string> path, const Command& command, bool builtin,
                 const std::vector<std::string>& level_words, std::vector<CommandDoc>* out) {
  // Depth first, with the command's own record written before those below it. The caller passes
  // the path complete, ending in this command's name, and level_words holds the words of the level
  // the command stands on, not of the level it opens. The path is a copy, so changing it below
  // does not disturb the caller.
  CommandDoc doc;
  doc.path = path;
  doc.aliases = command.aliases;
  doc.usage = command.usage;
  for (const Flag& flag : command.flags) doc.flags.push_back(Describe(flag, false));
  doc.flags.push_back(Describe(HelpFlag(), true));
  doc.builtin = builtin;
  // A help command explains its siblings, so its topics are the words of its own level; for other
  // commands the topics stay empty.
  if (builtin) doc.topics = level_words;
  // Words stay empty for a leaf. RoffUsageLine and the completion script both take empty words as
  // the sign that no command can follow.
  if (!command.subcommands.empty()) doc.words = LevelWords(command.subcommands);
  // Stores a copy; the local doc stays in use below. A reference into the vector would not do,
  // because the recursive calls append to it and may move its elements.
  out->push_back(doc);
  // Ends the recursion at a leaf, which gets the help flag but no help command below it. The help
  // command itself must stop here too, so HelpCommand() must have no subcommands: otherwise each
  // help command would add another under itself without end.
  if (command.subcommands.empty()) return;
  for (const Command& sub : command.subcommands) {
    path.push_back(sub.name);
    // The path grows by the name alone, not the aliases, so each command has one record under one
    // path. The push and pop must stay paired, or the next sibling would appear below this one.
    WalkCommand(path, sub, false, doc.words, out);
    path.pop_back();
  }
  path.push_back(HelpCommand().name);
  WalkCommand(path, HelpCommand(), true, doc.words, out);
}

// Puts the separator between parts only: {"bucket", "list"} with a blank gives "bucket list", and
// an empty list gives empty text.
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

// A macro argument: escaped, quoted, inner quotes as \(dq.
std::string RoffArg(std::string_view text) {
  // Escaping has to come before the quotes are replaced. The \(dq written below has a backslash of
  // its own, which RoffEscape would turn into \e, printing the sequence instead of a quote.
  std::string escaped = RoffEscape(text);
  std::string arg = "\"";
  for (char c : escaped) {
    if (c == '"') {
      // A bare double quote would end the macro argument early.
      arg += "\\(dq";
    } else {
      arg += c;
    }
  }
  return arg + "\"";
}

// A flag synopsis from its help form, "--name value, -n value": names in
// bold, value placeholders in italics.
std::string RoffFlagTag(std::string_view synopsis) {
  // Cuts the synopsis at each ", " and each form at its first blank. "--name value, -n value"
  // becomes \fB\-\-name\fR \fIvalue\fR, \fB\-n\fR \fIvalue\fR. Only the names and placeholders are
  // escaped, since the font sequences must reach roff as they are.
  std::string tag;
  size_t start = 0;
  while (start <= synopsis.size()) {
    size_t end = synopsis.find(", ", start);
    // The last form has no ", " after it and runs to the end of the text. Then start becomes size
    // + 2, which ends the loop.
    if (end == std::string_view::npos) end = synopsis.size();
    std::string_view form = synopsis.substr(start, end - start);
    if (!tag.empty()) tag += ", ";
    const size_t space = form.find(' ');
    tag += "\\fB" + RoffEscape(form.substr(0, space)) + "\\fR";
    // A switch has no placeholder, so its form has no blank; the substr above then took the whole
    // form as the name.
    if (space != std::string_view::npos) {
      tag += " \\fI" + RoffEscape(form.substr(space + 1)) + "\\fR";
    }
    start = end + 2;
  }
  return tag;
}

// ManPage passes true for builtin_too once, for the global options, and false for each command.
// The help flag that Walk gives every level is therefore described once and not repeated under
// each heading.
void RoffFlags(const std::vector<FlagDoc>& flags, bool builtin_too, std::string* out) {
  for (const FlagDoc& flag : flags) {
    if (flag.builtin && !builtin_too) continue;
    *out += ".TP\n" + RoffFlagTag(flag.synopsis) + "\n";
    if (!flag.usage.empty()) *out += RoffEscape(flag.usage) + "\n";
  }
}

// A tagged paragraph: the tag in bold, then the text.
void RoffItem(std::string_view tag, std::string_view text, std::string* out) {
  *out += ".TP\n.B " + RoffArg(tag) + "\n" + RoffEscape(text) + "\n";
}

// The command's USAGE line as its help shows it, with fonts.
std::string RoffUsageLine(std::string_view program, const CommandDoc& doc) {
  // Program and path are joined before escaping, so the dashes in both are treated alike. The rest
  // depends on the record: a group, known by its words, asks for a command; a leaf shows options
  // only if it declares some; the help command takes an optional command name in place of
  // arguments.
  std::string line = "\\fB" + RoffEscape(std::string(program) + " " + Join(doc.path, " ")) + "\\fR";
  if (!doc.words.empty()) {
    return line + " \\fIcommand\\fR [\\fIcommand options\\fR] [\\fIarguments\\fR...]";
  }
  // Every record carries the built-in help flag, so a non-empty flag list does not mean the
  // command has options. Only declared flags count.
  bool own_flags = false;
  for (const FlagDoc& flag : doc.flags) own_flags = own_flags || !flag.builtin;
  if (own_flags) line += " [\\fIcommand options\\fR]";
  return line + (doc.builtin ? " [\\fIcommand\\fR]" : " [\\fIarguments\\fR...]");
}

// Plain text, as are the other texts and tables below: ManPage passes them through RoffEscape, so
// a roff sequence written here would be printed letter by letter. They are kept by hand, not taken
// from the command tree, and must be changed along with the behaviour they describe.
constexpr char kDescription[] =
    "lumocli is a command-line client for lumo, the Vessa cloud object-storage service, which "
    "speaks the S3 REST API and adds a region catalogue and the usage statistics of its line "
    "storage class. Each run performs one command: list buckets; show and change the "
    "configuration; create, inspect, list, measure, clean and remove buckets; put (from a file "
    "or standard input), get, inspect, remove and share objects; copy between local paths and "
    "lumo://bucket/key locations in all four directions; show line statistics.";

// Becomes the second paragraph of DESCRIPTION. Adjacent literals join without a separator, so each
// piece needs its own blank at the end where words meet.
constexpr char kStartUp[] =
    "Before it reads the command line, lumocli checks that the shared credentials file "
    "~/.aws/credentials exists; without it every command, help and version included, prints "
    "how to write one and exits with status 1, unless both AWS_ACCESS_KEY_ID and "
    "AWS_SECRET_ACCESS_KEY are set or --no-sign-request is given. Here and below, ~ is the home "
    "directory of the user's account record, not $HOME. The global options --endpoint-url, "
    "--region and --profile aim one run over config.json and AWS_PROFILE; nothing is written "
    "back. A bad value of one is a usage error.";

// The quoted messages repeat what the program prints, so a change to their wording has to be made
// here as well.
constexpr char kHelpUsage[] =
    "Every command and group takes --help (or -h); help, or help followed by a command name, "
    "shows the help of a level. Flags are written with one or two dashes; a flag that takes a "
    "value reads the next word or the text after '='. The flags of a command may follow its "
    "arguments. A command given more arguments than it takes is a usage error, and so is a "
    "flag it does not have: \"Incorrect Usage.\" and the help on standard output, and one line "
    "on standard error naming the word, such as \"unexpected argument: b.jpg\" or \"flag "
    "provided but not defined: -recurse\".";

// One tagged paragraph of the page. RoffItem prints the term in bold as a quoted macro argument
// and the text as the body below it, which is why terms may hold blanks and quotes.
struct Entry {
  const char* term;
  const char* text;
};

// Opens the JSON OUTPUT section. The commands it lists are the same, in the same order, as the
// terms of kJsonRecords up to "values"; a command that gains --json needs an entry in both.
constexpr char kJsonOutput[] =
    "With --json, list, bucket list, bucket du, bucket uploads, bucket info, object info, "
    "config current, copy and sync write their results to standard output as JSON Lines: one "
    "JSON object a line and nothing else; log lines stay on standard error. Without it every "
    "output is as described above.";

// Backslashes pass through two layers: \\b in this source is the text \b, which RoffEscape writes
// as \eb so that the page shows \b. Double quotes in the texts need no roff form, since the text
// goes into the body and not into a macro argument.
constexpr Entry kJsonRecords[] = {
    {"list", "{\"name\", \"creation_date\"} a bucket."},
    {"bucket list",
     "{\"key\", \"size\", \"etag\", \"last_modified\", \"storage_class\"} an object; "
     "{\"prefix\"} a common prefix; after a truncated page without --all, {\"next_marker\"} the "
     "--marker of the next page."},
    {"bucket du",
     "{\"bucket\", \"prefix\", \"objects\", \"size_bytes\", \"total\"}: one a common prefix "
     "with --delimiter (total false), then the sum under the location (total true)."},
    {"bucket uploads",
     "{\"key\", \"upload_id\", \"initiated\"} and with --abort {\"aborted\"} true or false."},
    {"bucket info", "{\"bucket\", \"endpoint\", \"region\", \"storage_class\"}."},
    {"object info",
     "{\"bucket\", \"key\", \"size\", \"etag\", \"last_modified\", \"content_type\", "
     "\"storage_class\", \"metadata\"}, metadata an object of the x-amz-meta- names and values."},
    {"config current",
     "{\"file\", \"endpoint\", \"region\", \"bucket\", \"auditlog\", \"debug\", "
     "\"created_at\", \"updated_at\"}, the configuration as loaded."},
    {"copy",
     "{\"source\", \"destination\", \"objects\", \"size_bytes\", \"ok\"}: the entries ended "
     "and the bytes planned, written also when the copy failed once it began."},
    {"sync",
     "{\"source\", \"destination\", \"dry_run\", \"transferred\", \"unchanged\", "
     "\"deleted\", \"failed\", \"ok\"}."},
    {"values",
     "Sizes are in bytes, times RFC 3339 in UTC, ETags without their quotes; a member the "
     "service did not send is left out. Strings escape \\\" and \\\\, \\b \\f \\n \\r \\t, other "
     "control characters and DEL as \\u00XX, and each byte that is not part of valid UTF-8 as "
     "\\udcXX (XX the byte), which a surrogateescape decoder turns back into the byte."},
};

constexpr Entry kFiles[] = {
    {"~/.aws/credentials",
     "The shared credentials file: aws_access_key_id, aws_secret_access_key and, optionally, "
     "aws_session_token in the profile [default] or in the one AWS_PROFILE names."},
    {"~/.aws/config.json",
     "The client configuration: endpoint, region, bucket (the default bucket, set by config "
     "use), auditlog (the audit directory) and debug (dump each request and reply without "
     "bodies and with secrets redacted to standard error). When it is missing the built-in "
     "configuration is used."},
    {"~/.aws/global.json",
     "The region catalogue as config update last fetched it. When it is missing the built-in "
     "catalogue is used."},
    {"audit directory",
     "The directory that auditlog in config.json names. Each copy run appends its audit lines "
     "to a file named after its start in local time, YYYY-MM-DDTHH-MM-SS.log. Without auditlog "
     "no audit file is written."},
};

// The figures are copies of limits applied elsewhere and must agree with them. Some follow from
// others: 10,000 parts of 16 MiB hold 160,000 MiB, about 156 GiB, beyond which parts must grow;
// five attempts leave four waits, bounded by 0.1, 0.2, 0.4 and 0.8 s; and twice the 60 s stall
// timeout gives the two minutes named under LUMOCLI_STALL_TIMEOUT_S.
constexpr Entry kEnvironment[] = {
    {"AWS_ACCESS_KEY_ID",
     "With AWS_SECRET_ACCESS_KEY, the key pair used instead of the shared credentials file, "
     "which then need not exist. One of the two without the other is an error."},
    {"AWS_SECRET_ACCESS_KEY", "The secret key of the pair above."},
    {"AWS_SESSION_TOKEN", "The session token sent with the key pair from the environment."},
    {"AWS_PROFILE",
     "The profile of the shared credentials file to read; \"default\" when unset. --profile "
     "comes first."},
    {"AWS_SHARED_CREDENTIALS_FILE",
     "The file the keys are read from instead of ~/.aws/credentials; a leading ~ stands for "
     "$HOME. The start-up check still requires ~/.aws/credentials to exist."},
    {"HOME", "Expands a leading ~ in AWS_SHARED_CREDENTIALS_FILE."},
    {"NO_COLOR",
     "When set to a non-empty value, the log lines on standard error are written without "
     "their colour sequences; otherwise they are coloured whether or not standard error is a "
     "terminal. Audit files never have colours."},
    {"LUMOCLI_NO_PROGRESS",
     "When set, to any value, no progress line is shown. Otherwise object put, object get "
     "with --output, copy, sync and bucket clean show one on standard error when it is a "
     "terminal and TERM is not dumb, once they have run for half a second: bytes done and "
     "total, objects done and total, the rate over the last seconds and the time left, "
     "redrawn in place below the log lines and erased at the end. Output to anything but a "
     "terminal is never changed."},
    {"LUMOCLI_MULTIPART_THRESHOLD_MIB",
     "The size in MiB, 0 to 5120, above which files are uploaded and objects downloaded in "
     "parts; 64 when unset. For tests and benchmarks."},
    {"LUMOCLI_PART_SIZE_MIB",
     "The size in MiB of a part, 5 to 5120; 16 when unset (more for files that would need more "
     "than 10,000 parts). An invalid value of either stops the program before any command."},
    {"AWS_MAX_ATTEMPTS",
     "The attempts a request may take in all, 1 (no retry) to 100; 5 when unset. A request that "
     "fails transiently (a network failure, a timeout, a reply cut short, HTTP 500, 502, 503, "
     "504 or 429, or a code such as SlowDown, Throttling, RequestTimeout or InternalError) is "
     "sent again after a random wait of up to 0.1 s, doubling with each retry up to 20 s, or "
     "what a Retry-After header asks when longer; its body is sent again from its start, and a "
     "download that broke asks only for the bytes it did not receive. Other failures are "
     "answers and are not retried. A failure that outlasts every attempt is reported with the "
     "text of the last one. When the service throttles, every request of the run slows to the "
     "rate it admits. An invalid value stops the program before any command."},
    {"AWS_CA_BUNDLE",
     "A PEM file of certificate authorities that replaces the system's for every HTTPS request, "
     "for an endpoint whose certificate comes from a private authority. A missing, unreadable or "
     "non-regular file stops the program before any command. Certificates are always verified."},
    {"LUMOCLI_STALL_TIMEOUT_S",
     "Seconds, 1 to 3600, without a byte moving after which an attempt fails; 60 when unset. A "
     "request whose attempts time out is not tried again once it has lasted twice as long, so a "
     "service that accepts connections and never answers ends a command within about two "
     "minutes."},
    {"TZ",
     "The time zone of the times in log lines, in audit file names and in the created_at and "
     "updated_at fields of the configuration files."},
    {"http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY",
     "Proxy settings, honoured by libcurl, which sends the requests (the last three also in "
     "lower case)."},
};

// Command lines and what they do: what an object carries.
constexpr Entry kExamples[] = {
    {"lumocli object put --input report.pdf --cache-control max-age=86400 --metadata "
     "'project=apollo 11' --tag team=finance --storage STANDARD_IA --sse AES256 "
     "lumo://photos/docs/report.pdf",
     "Uploads the file with a Cache-Control header, the user metadata x-amz-meta-project, a "
     "tag, the storage class STANDARD_IA and encryption with the service's key; the file's "
     "modification time goes with it as the metadata entry mtime, which downloads give back "
     "to the file."},
    {"lumocli object info --tags lumo://photos/docs/report.pdf",
     "Shows the object's headers, user metadata, encryption and storage class, then its tags."},
    {"lumocli copy --metadata reviewed=yes --tag team=audit lumo://photos/docs/report.pdf "
     "lumo://photos/archive/report.pdf",
     "Copies on the service, replacing the source's metadata and tags with the source's own "
     "under those given: the copy has project, mtime and reviewed, and team=audit beside the "
     "source's other tags. Without such flags a copy keeps the source's."},
    {"head -c 32 /dev/urandom > key.bin; lumocli copy --sse-c-key-file key.bin --recursive "
     "site lumo://photos",
     "Encrypts every object with the customer's own key; reading them back (object get, "
     "object info, copy, sync) takes the same --sse-c-key-file, and a copy on the service "
     "names its source's key with --sse-c-source-key-file. A customer key is never sent over "
     "plain HTTP to a host that is not a loopback address."},
};

// The statuses are text because they are printed as tags. Nothing here sets the status a run ends
// with.
constexpr Entry kExitStatus[] = {
    {"0", "The command did what it was asked; help and version texts."},
    {"1",
     "Anything failed: a missing credentials file, a refused argument, a mistyped flag or an "
     "argument too many (\"Incorrect Usage.\" followed by the help), a failed request, or a copy "
     "or bucket clean "
     "that went on past entries it could not copy or delete (each is logged and the last line "
     "counts them)."},
    {"3", "A word names no command (\"No help topic for ...\")."},
};

// Inside single quotes bash expands nothing, and in a case pattern characters such as * and ?
// match only themselves. A single quote cannot stand inside them, so it closes the quotes, adds an
// escaped quote and opens them again: it's becomes 'it'\''s'. Empty text gives '', the key of the
// top level.
std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A level's key in the script: its path with a blank before each name, so
// the top level is "" and a word below a level is key + " " + word.
std::string PathKey(const std::vector<std::string>& path) {
  // {"bucket", "list"} gives " bucket list". The completion function builds the same key itself as
  // "$path $word", starting from an empty path, so the single blank before each name must be the
  // same on both sides.
  std::string key;
  for (const std::string& name : path) key += " " + name;
  return key;
}

// `name() { case $1 in 'key') reply=('a' 'b') ;; ... *) reply=() ;; esac; }`
// for the non-empty lists of the cases, in order.
std::string CaseFunction(
    std::string_view comment, std::string_view name,
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>& cases) {
  std::string text =
      "# " + std::string(comment) + "\n" + std::string(name) + "() {\n  case $1 in\n";
  for (const auto& [keys, values] : cases) {
    // A row without keys would write an arm with no pattern, which is a syntax error in bash. A
    // row without values needs no arm, since the default arm below already answers with an empty
    // list.
    if (keys.empty() || values.empty()) continue;
    text += "    ";
    // Several keys share one arm, as the name and aliases of a command do: ' a' | ' b')
    // reply=(...).
    for (size_t i = 0; i < keys.size(); ++i) text += (i > 0 ? " | " : "") + ShellQuote(keys[i]);
    text += ") reply=(";
    for (size_t i = 0; i < values.size(); ++i) text += (i > 0 ? " " : "") + ShellQuote(values[i]);
    text += ") ;;\n";
  }
  // The default arm has to clear reply. The helpers assign the array that is local to the
  // completion function, so without it an unknown key would leave the answer of the previous
  // helper call in place.
  return text + "    *) reply=() ;;\n  esac\n}\n\n";
}

// The completion function; @F@ stands for its name.
constexpr char kCompletionFunction[] =
    R"(# Completes the word under the cursor: walks the words before it down the
# tree (skipping flags and their values), then offers the flags of the level
# reached for a word starting with "-", its commands for a group, help topics
# for a help command, and file names for arguments and flag values.
@F@() {
  local cur=${COMP_WORDS[COMP_CWORD]} path='' word name valued i leaf=0 args=0 ended=0
  local -a reply=()
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((!ended)) && [[ $word == -?* ]]; then
      if [[ $word == -- ]]; then
        ended=1
      elif [[ ${COMP_WORDS[i + 1]-} == = ]]; then
        # --flag=value: bash splits the word at "=".
        i=$((i + 2))
      else
        name=${word#-}
        name=${name#-}
        @F@_valued "$path"
        for valued in "${reply[@]}"; do
          if [[ $name == "$valued" ]]; then
            i=$((i + 1))
            break
          fi
        done
      fi
      continue
    fi
    if ((leaf)); then
      args=$((args + 1))
      continue
    fi
    @F@_step "$path $word"
    ((${#reply[@]})) || return 0
    path=${reply[0]}
    ended=0
    @F@_words "$path"
    ((${#reply[@]})) || leaf=1
  done
  if ((i > COMP_CWORD)); then
    # The word under the cursor is the value of the flag before it.
    compopt -o default 2>/dev/null
    return 0
  fi
  if ((!ended)) && [[ $cur == -* ]]; then
    @F@_flags "$path"
  elif ((!leaf)); then
    @F@_words "$path"
  else
    @F@_topics "$path"
    if ((${#reply[@]} == 0)); then
      # An argument of a command: file names.
      compopt -o default 2>/dev/null
    elif ((args > 0)); then
      # A help command takes one topic.
      reply=()
    fi
  fi
  for word in "${reply[@]}"; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
  return 0
}
)";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, because an empty one matches at
  // every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Writes the application's record first and then hands each command to WalkCommand. ManPage relies
// on that order when it takes docs.front() for the global options, and BashCompletion relies on
// declaration order to decide which command owns a word.
std::vector<CommandDoc> Walk(const cli::App& app) {
  std::vector<CommandDoc> docs;
  CommandDoc top;
  top.usage = app.usage;
  for (const Flag& flag : app.flags) top.flags.push_back(Describe(flag, false));
  top.flags.push_back(Describe(HelpFlag(), true));
  // The version flag belongs to the top level alone; WalkCommand adds just the help flag.
  top.flags.push_back(Describe(VersionFlag(), true));
  top.words = LevelWords(app.commands);
  docs.push_back(top);
  for (const Command& command : app.commands) {
    WalkCommand({command.name}, command, false, top.words, &docs);
  }
  // The top level gets its help command here, after the declared ones, as WalkCommand does for
  // each group. Its topics become top.words.
  WalkCommand({HelpCommand().name}, HelpCommand(), true, top.words, &docs);
  return docs;
}

std::string RoffEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  // Starts true because the text may open an input line. In the middle of a line the extra \&
  // prints nothing, so callers need not say where the text will go. ".nh -x" becomes "\&.nh \-x".
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Updated only after the test above has read it, so that test sees whether the previous
    // character was a newline.
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Walks the tree once and appends the sections in page order. Tree text and the tables go through
// RoffEscape or RoffArg, while requests and font changes are added raw. Each request has to begin
// on a new line, so every piece appended ends with a newline.
std::string ManPage(const cli::App& app, std::string_view version) {
  const std::vector<CommandDoc> docs = Walk(app);
  const std::string name = RoffEscape(app.name);
  std::string page =
      ".\\\" The manual page of " + name + ", written from its command tree by lumocli_docs.\n";
  std::string upper;
  // Converts ASCII letters only and leaves other bytes alone, so the result does not depend on the
  // locale.
  for (char c : app.name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  page += ".TH " + RoffArg(upper) + " 1 \"\" " + RoffArg(app.name + " " + std::string(version)) +
          " \"User Commands\"\n";
  // No hyphenation: most words here are names, paths and flags.
  page += ".nh\n";
  // Tools such as whatis and apropos read this section and expect the form "name \- description"
  // on one line.
  page += ".SH NAME\n" + name + " \\- " + RoffEscape(app.usage) + "\n";
  page += ".SH SYNOPSIS\n\\fB" + name +
          "\\fR [\\fIglobal options\\fR] \\fIcommand\\fR [\\fIcommand options\\fR] "
          "[\\fIarguments\\fR...]\n";
  page += ".SH DESCRIPTION\n" + RoffEscape(kDescription) + "\n.PP\n" + RoffEscape(kStartUp) +
          "\n.PP\n" + RoffEscape(kHelpUsage) + "\n";
  page += ".SH GLOBAL OPTIONS\n";
  // The first record is the application's. This is the one call that includes the built-in flags.
  RoffFlags(docs.front().flags, true, &page);
  page += ".SH COMMANDS\n";
  for (const CommandDoc& doc : docs) {
    // The help command of each group works as the application's does; the
    // help lists it at the top level only, and so does the page.
    if (doc.path.empty() || (doc.builtin && doc.path.size() > 1)) continue;
    // Aliases replace the last name only but are listed after the whole path: "bucket list" with
    // an alias ls would give the heading "bucket list, ls".
    std::vector<std::string> heading = {Join(doc.path, " ")};
    heading.insert(heading.end(), doc.aliases.begin(), doc.aliases.end());
    page += ".SS " + RoffArg(Join(heading, ", ")) + "\n";
    page += RoffUsageLine(app.name, doc) + "\n";
    if (!doc.usage.empty()) page += ".PP\n" + RoffEscape(doc.usage) + "\n";
    RoffFlags(doc.flags, false, &page);
  }
  page += ".SH JSON OUTPUT\n" + RoffEscape(kJsonOutput) + "\n";
  for (const Entry& entry : kJsonRecords) RoffItem(entry.term, entry.text, &page);
  page += ".SH FILES\n";
  for (const Entry& entry : kFiles) RoffItem(entry.term, entry.text, &page);
  page += ".SH ENVIRONMENT\n";
  for (const Entry& entry : kEnvironment) RoffItem(entry.term, entry.text, &page);
  page += ".SH EXAMPLES\n";
  for (const Entry& entry : kExamples) RoffItem(entry.term, entry.text, &page);
  page += ".SH EXIT STATUS\n";
  for (const Entry& entry : kExitStatus) RoffItem(entry.term, entry.text, &page);
  if (!app.authors.empty()) {
    page += ".SH AUTHORS\n";
    for (const cli::Author& author : app.authors) {
      std::string line = author.name;
      if (!author.email.empty()) line += " <" + author.email + ">";
      // Roff fills lines into a paragraph, so each author needs a break to stay on a separate
      // line.
      page += RoffEscape(line) + "\n.br\n";
    }
  }
  return page;
}

// Turns the tree into lookup tables written as shell case functions, then adds the fixed function
// that consults them. The script carries the whole tree and does not run the program to complete a
// word, so it has to be written again when commands or flags change.
std::string BashCompletion(const cli::App& app) {
  std::string function = "_";
  for (char c : app.name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Characters other than ASCII letters and digits become underscores, so "my-tool" gives
    // "_my_tool". The real name is still used, quoted, when the function is registered.
    function += word ? c : '_';
  }
  const std::vector<CommandDoc> docs = Walk(app);

  using Cases = std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>;
  // One table for each helper function. Every record adds a row to words, flags, valued and topics
  // under its own key; steps gets a row from each record but the application's, which no word
  // leads to.
  Cases steps, words, flags, valued, topics;
  std::set<std::string> stepped;  // the first command of a word wins, as in cli::Run
  for (const CommandDoc& doc : docs) {
    const std::string key = PathKey(doc.path);
    if (!doc.path.empty()) {
      // Leaves out the last name; the path is known to be non-empty here, so end() - 1 is valid.
      std::vector<std::string> parent(doc.path.begin(), doc.path.end() - 1);
      const std::string parent_key = PathKey(parent);
      std::vector<std::string> keys;
      // The name and all aliases lead to the same key, the one made of names. With an alias ls, "
      // bucket ls" would lead to " bucket list", so the other tables need no rows for aliases.
      std::vector<std::string> doc_words = {doc.path.back()};
      doc_words.insert(doc_words.end(), doc.aliases.begin(), doc.aliases.end());
      for (const std::string& word : doc_words) {
        // insert reports false for a word already taken at this level, and the later command then
        // loses that word. If it loses all of them, keys stays empty and CaseFunction writes no
        // arm for it.
        if (stepped.insert(parent_key + " " + word).second) keys.push_back(parent_key + " " + word);
      }
      steps.push_back({keys, {key}});
    }
    words.push_back({{key}, doc.words});
    topics.push_back({{key}, doc.topics});
    // The two lists have different shapes because they are used differently: long_forms are
    // offered to the user with their dashes, while value_forms are compared with a typed word
    // after the shell has stripped up to two dashes.
    std::vector<std::string> long_forms, value_forms;
    for (const FlagDoc& flag : doc.flags) {
      for (const std::string& form : flag.forms) {
        // One-letter forms are not offered, but those that read a value still go into value_forms,
        // so that in "-n 5" the 5 is skipped and not taken for a command or argument.
        if (form.size() > 1) long_forms.push_back("--" + form);
        if (flag.takes_value) value_forms.push_back(form);
      }
    }
    flags.push_back({{key}, long_forms});
    valued.push_back({{key}, value_forms});
  }

  std::string script = "# bash completion for " + app.name +
                       ", written from its command tree by lumocli_docs.\n"
                       "# Levels are named by their command path with a blank before each "
                       "name: '' is the\n# top level, ' bucket list' a command.\n\n";
  // The suffixes _step, _words, _flags, _valued and _topics are the names kCompletionFunction
  // calls after @F@; renaming one here means renaming it there too.
  script +=
      CaseFunction("The level a word leads to from a level (\"$level $word\"); none: no command.",
                   function + "_step", steps);
  script += CaseFunction("The words that name a command below a level; none for a leaf.",
                         function + "_words", words);
  script += CaseFunction("The --name forms of the flags of a level.", function + "_flags", flags);
  script += CaseFunction("The forms of the flags of a level that read a value.",
                         function + "_valued", valued);
  script += CaseFunction("The topics a help command takes.", function + "_topics", topics);
  // Gives the fixed text the same prefix as the helpers above. After "lumocli bucket list " the
  // function steps from '' to ' bucket' and then ' bucket list'; _words answers the last with
  // nothing, which marks a leaf, and as _topics is empty too, file names are offered.
  script += ReplaceAll(kCompletionFunction, "@F@", function);
  script += "\ncomplete -F " + function + " " + ShellQuote(app.name) + "\n";
  return script;
}

}  // namespace lumo::docs
