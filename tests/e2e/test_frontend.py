"""Start-up, help, version and usage errors of the built program."""

import os
import re
import unittest

import harness
import texts
from texts import BUCKET_COMMAND_HELP, BUCKET_LIST_HELP, BUCKET_SUBCOMMAND_HELP, switch_help


def build_version():
    """The version text of the lumocli under test: CMake's project version,
    then " (commit <id>)" when it was configured in a git checkout. CTest
    passes both as they were built in."""
    if "LUMOCLI_VERSION" not in os.environ:
        raise RuntimeError("LUMOCLI_VERSION is not set: run the module through CTest")
    commit = os.environ.get("LUMOCLI_COMMIT", "")
    return os.environ["LUMOCLI_VERSION"] + (f" (commit {commit})" if commit else "")


# The application help shows the same version text in its VERSION section.
APP_HELP, _versions = re.subn(r"\nVERSION:\n   [^\n]*\n",
                              lambda _: f"\nVERSION:\n   {build_version()}\n", texts.APP_HELP)
assert _versions == 1, "texts.APP_HELP has no VERSION section"

DEFAULT_NOTICE = ("INFO", "Initialize s3 client with default configuration.")
BUILTIN_REGIONS = ["cn-east-1", "cn-north-1"]


class HelpAndVersionTest(harness.TestCase):

    def test_application_help_forms(self):
        for args in [(), ("help",), ("h",), ("-h",), ("--help",), ("-help",)]:
            r = self.run_cli(*args)
            self.assertEqual(r.status, 0, args)
            self.assertEqual(r.out, APP_HELP, args)
            self.assertEqual(r.messages, [DEFAULT_NOTICE], args)
            self.assertEqual(r.raw_err, "", args)

    def test_version(self):
        self.assertRegex(os.environ.get("LUMOCLI_COMMIT", ""), r"^([0-9a-f]{7,40})?$")
        for args in [("-v",), ("--version",)]:
            r = self.run_cli(*args)
            self.assertEqual((r.status, r.out), (0, f"lumocli version {build_version()}\n"), args)

    def test_group_and_command_help(self):
        cases = [
            (("bucket",), BUCKET_SUBCOMMAND_HELP),
            (("bucket", "-h"), BUCKET_SUBCOMMAND_HELP),
            (("bucket", "--help"), BUCKET_SUBCOMMAND_HELP),
            (("help", "bucket"), BUCKET_COMMAND_HELP),
            (("bucket", "help", "list"), BUCKET_LIST_HELP),
            (("bucket", "h", "ls"), BUCKET_LIST_HELP),
            (("bucket", "list", "-h"), BUCKET_LIST_HELP),
            (("bucket", "ls", "--help"), BUCKET_LIST_HELP),
            (("config", "switch", "--help"), switch_help(BUILTIN_REGIONS)),
        ]
        for args, want in cases:
            r = self.run_cli(*args)
            self.assertEqual(r.status, 0, args)
            self.assertEqual(r.out, want, args)

    def test_group_help_command_uses_application_layout(self):
        r = self.run_cli("bucket", "help")
        self.assertEqual(r.status, 0)
        self.assertTrue(r.out.startswith(
            "NAME:\n   lumocli bucket - operations of bucket, see lumocli bucket\n\n"
            "USAGE:\n   lumocli bucket [global options] command [command options] "
            "[arguments...]\n"), r.out)
        self.assertIn("COMMANDS:\n     list, ls    list objects within the bucket\n", r.out)
        self.assertNotIn("help, h", r.out)
        self.assertIn("GLOBAL OPTIONS:\n   --help, -h  show help\n   \n", r.out)

    def test_unknown_command_exits_3(self):
        for args, word in [(("foo",), "foo"), (("help", "foo"), "foo"), (("bucket", "foo"), "foo"),
                           (("bucket", "help", "nosuch"), "nosuch")]:
            r = self.run_cli(*args)
            self.assertEqual(r.status, 3, args)
            self.assertEqual(r.out, "", args)
            self.assertEqual(r.raw_err, f"No help topic for '{word}'\n", args)

    def test_incorrect_usage_at_each_level(self):
        cases = [
            (("-x",), APP_HELP),
            (("--generate-bash-completion",), APP_HELP),
            (("bucket", "--nosuch"), BUCKET_SUBCOMMAND_HELP),
            (("bucket", "list", "--nosuch"), BUCKET_LIST_HELP),
            (("bucket", "list", "--max-keys", "ten"), BUCKET_LIST_HELP),
            (("bucket", "list", "--prefix"), BUCKET_LIST_HELP),
        ]
        for args, help_text in cases:
            r = self.run_cli(*args)
            self.assertEqual(r.status, 1, args)
            self.assertEqual(r.out, "Incorrect Usage.\n\n" + help_text, args)

    def test_two_forms_of_one_flag(self):
        r = self.run_cli("-h", "--help")
        self.assertEqual((r.status, r.out),
                         (0, "Cannot use two forms of the same flag: h help\n" + APP_HELP))
        r = self.run_cli("bucket", "list", "--help", "-h")
        self.assertEqual(r.out, "Cannot use two forms of the same flag: h help\n\n" + BUCKET_LIST_HELP)
        r = self.run_cli("bucket", "-h", "-help")
        self.assertEqual(r.out,
                         "Cannot use two forms of the same flag: h help\n\n" + BUCKET_SUBCOMMAND_HELP)

    def test_leaf_flags_parsed_before_and_after_the_argument(self):
        # The help flag after the argument is still seen; an unknown flag after it still refused.
        r = self.run_cli("config", "switch", "cn-north-1", "-h")
        self.assertEqual((r.status, r.out), (0, switch_help(BUILTIN_REGIONS)))
        r = self.run_cli("config", "switch", "cn-north-1", "--nosuch")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.out, "Incorrect Usage.\n\n" + switch_help(BUILTIN_REGIONS))
        self.assertFalse(self.home.exists(".aws/config.json"))


class StartUpTest(harness.TestCase):

    def test_default_notice_only_without_config_file(self):
        self.assertIn(DEFAULT_NOTICE, self.run_cli("sync").messages)
        self.home.write_config(bucket="photos")
        r = self.run_cli("sync")
        self.assertEqual(r.messages, [("WARN", "A source and a destination are required of sync!")])
        self.assertEqual(r.status, 1)

    def test_log_line_header_and_colour(self):
        r = self.run_cli("sync", "a", "b", "--include", "x")
        self.assertEqual(r.status, 1)
        (notice, warn) = r.logs
        self.assertEqual((notice.colour, warn.colour), (36, 33))
        self.assertRegex(warn.timestamp, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d$")
        self.assertIn("One side of sync must be a lumo:// location!\n\x1b[0m", r.err)

    def test_invalid_config_json_is_fatal(self):
        self.home.write(".aws/config.json", "{not json")
        for args in [("sync",), ("-v",)]:
            r = self.run_cli(*args)
            self.assertEqual(r.status, 1, args)
            self.assertEqual(r.out, "", args)
            self.assertEqual([l for l, _ in r.messages], ["FATAL"], args)

    def test_null_created_at_is_fatal(self):
        self.home.write(".aws/config.json", '{"bucket": "b", "created_at": null}')
        r = self.run_cli("sync")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.messages[-1][0], "FATAL")

    def test_invalid_global_json_warns_and_runs_on(self):
        self.home.write(".aws/global.json", "[1,")
        r = self.run_cli("config", "switch", "-h")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.out, switch_help(BUILTIN_REGIONS))
        (notice, warn) = r.messages
        self.assertEqual(notice, DEFAULT_NOTICE)
        self.assertEqual(warn[0], "WARN")
        self.assertTrue(warn[1].startswith("Refresh lumo service config: "), warn)

    def test_switch_usage_follows_the_catalogue(self):
        self.home.write(".aws/global.json", """{
            "regions": [{"name": "r-one", "host": "http://one"}, {"name": null, "host": "h"},
                        {"name": "r-two", "host": "http://two"}, {"name": "r-three"}]}""")
        r = self.run_cli("config", "help", "switch")
        self.assertEqual(r.out, switch_help(["r-one", "r-two", "r-three"]))
        self.home.write(".aws/global.json", '{"regions": null}')
        r = self.run_cli("config", "switch", "-h")
        self.assertEqual(r.out, switch_help([]))


class MissingCredentialsTest(harness.TestCase):
    credentials = False

    def test_guidance_and_exit_1_even_for_version(self):
        path = self.home.path + "/.aws/credentials"
        want = (f"Please ensure that you've configured s3 credentials in {path}!\n"
                "The credentials config might look like:\n\n"
                "[default]\naws_access_key_id = <VESSA-ACCESS-KEY>\n"
                "aws_secret_access_key = <VESSA-SECRET-KEY>")
        for args in [("-v",), ("config", "current")]:
            r = self.run_cli(*args)
            self.assertEqual(r.status, 1, args)
            self.assertEqual(r.out, "", args)
            self.assertEqual(r.messages, [("FATAL", want)], args)


class CredentialControlCharactersTest(harness.ServiceTestCase):
    """Credentials with control characters would put headers of their own
    into every request: refused at start-up, naming where they are, never
    showing them."""

    def test_refused_at_start_up_and_nothing_sent(self):
        env_keys = {"AWS_ACCESS_KEY_ID": "AKIDLUMOTEST",
                    "AWS_SECRET_ACCESS_KEY": "lumo-test-secret-key"}
        path = self.home.path + "/.aws/credentials"
        cases = [
            ({**env_keys, "AWS_SESSION_TOKEN": "tok\r\nX-Evil: 1"}, None,
             "the environment: AWS_SESSION_TOKEN"),
            ({**env_keys, "AWS_ACCESS_KEY_ID": "AKIDLUMOTEST\r\nX-Evil: 1"}, None,
             "the environment: AWS_ACCESS_KEY_ID"),
            ({**env_keys, "AWS_SECRET_ACCESS_KEY": "lumo-test\x1b[2J-secret-key"}, None,
             "the environment: AWS_SECRET_ACCESS_KEY"),
            ({**env_keys, "AWS_SESSION_TOKEN": "tok\tX-Evil"}, None,
             "the environment: AWS_SESSION_TOKEN"),
            ({}, "aws_session_token = tok\rX-Evil: 1\n",
             f"the shared credentials file {path}, line 4: aws_session_token"),
            ({}, "aws_secret_access_key = lumo-test-secret-key\x7fX-Evil\n",
             f"the shared credentials file {path}, line 4: aws_secret_access_key"),
        ]
        self.home.write_config(endpoint=self.service.endpoint, region="cn-east-1", debug=True)
        for env, extra_line, where in cases:
            with self.subTest(where=where, env=env, line=extra_line):
                credentials = harness.CREDENTIALS.format(key="AKIDLUMOTEST",
                                                         secret="lumo-test-secret-key")
                if extra_line and "secret" in extra_line:
                    credentials = credentials.replace(
                        "aws_secret_access_key = lumo-test-secret-key\n", "\n")
                self.home.write(".aws/credentials", credentials + (extra_line or ""))
                self.service.clear_requests()
                r = self.run_cli("list", env=env)
                self.assertEqual(r.status, 1, r.err)
                self.assertEqual(r.messages, [("FATAL", f"{where} holds a control character; "
                                                        "credentials must be printable text")],
                                 r.err)
                self.assertEqual(r.out, "")
                self.assertNotIn("X-Evil", r.err)
                self.assertNotIn("[2J", r.err)
                self.assertEqual(self.service.requests(), [])
        # The same credentials without the control character serve as ever.
        self.home.write(".aws/credentials", harness.CREDENTIALS.format(
            key="AKIDLUMOTEST", secret="lumo-test-secret-key") + "aws_session_token = tok\r\n")
        r = self.run_cli("list")
        self.assertEqual(r.status, 0, r.err)
        self.assertIn("> x-amz-security-token: <redacted>\n", r.err)


if __name__ == "__main__":
    unittest.main()
