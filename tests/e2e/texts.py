"""Expected help texts of lumocli, byte for byte."""

APP_HELP = """NAME:
   lumocli - a new vessa cloud storage commandline utils

USAGE:
   lumocli [global options] command [command options] [arguments...]
   
VERSION:
   1.0.0
   
AUTHOR(S):
   lumocli maintainers <lumocli@vessacloud.com> 
   
COMMANDS:
     config    opertations of configuring, see lumocli config
     list, ls  list all buckets, including line storage class buckets.
     copy, cp  copy an object from source to destination, uses as <LocalPath> <LumoUri> or <LumoUri> <LocalPath> or <LumoUri> <LumoUri>
     sync      sync all files to remote bucket
     bucket    operations of bucket, see lumocli bucket
     object    operations of object, see lumocli object
     stats     show usage stats of Vessa Line Storage
     help, h   Shows a list of commands or help for one command

GLOBAL OPTIONS:
   --endpoint-url value  the service of this run, such as http://127.0.0.1:9000, over config.json's endpoint
   --region value        the region requests of this run are signed for, over config.json's region
   --profile value       the profile of the shared credentials file for this run, over AWS_PROFILE
   --no-sign-request     send requests unsigned, for public buckets; no credentials are needed
   --help, -h            show help
   --version, -v         print the version
   
"""

BUCKET_SUBCOMMAND_HELP = """NAME:
   lumocli bucket - operations of bucket, see lumocli bucket

USAGE:
   lumocli bucket command [command options] [arguments...]

COMMANDS:
     list, ls    list objects within the bucket
     new, n      create a new bucket, assigning storage class with --storage option
     info        show details of the bucket
     remove, rm  remove the bucket
     clean       clean up objects with supplied prefix in the bucket
     uploads     list unfinished multipart uploads under a location; --abort aborts them
     du          count the objects under a location and sum their sizes
     split       print the keys that cut a location into --parts ranges for --from and --to

OPTIONS:
   --help, -h  show help
   
"""

BUCKET_COMMAND_HELP = """NAME:
   lumocli bucket - operations of bucket, see lumocli bucket

USAGE:
   lumocli bucket [arguments...]
"""

BUCKET_LIST_HELP = """NAME:
   lumocli bucket list - list objects within the bucket

USAGE:
   lumocli bucket list [command options] [arguments...]

OPTIONS:
   --delimiter value  a character use to group object keys
   --prefix value     limits the response to keys that begin with the specified prefix
   --marker value     the name of the object
   --max-keys value   maximum number of keys returned in the response body (default: 0)
   --with-detail      display object details if it is true
   --all              follow the markers to the end of the listing, one page at a time; --max-keys sets the page size
   --json             write the results to standard output as JSON Lines, one record a line; log lines stay on standard error
   
"""

JSON_USAGE = ("write the results to standard output as JSON Lines, one record a line; log lines "
              "stay on standard error")

COPY_HELP = """NAME:
   lumocli copy - copy an object from source to destination, uses as <LocalPath> <LumoUri> or <LumoUri> <LocalPath> or <LumoUri> <LumoUri>

USAGE:
   lumocli copy [command options] [arguments...]

OPTIONS:
   --prefix value   assign search prefix of object name
   --include value  Don't exclude files or objects in the command that match the specified pattern.
   --exclude value  Exclude all files or objects from the command that matches the specified pattern.
   --recursive      copy source recursive if it is a directory.
   --force          overwrite destination if exists
   
"""


def switch_help(regions):
    usage = "switch to a new region, available regions are " + " | ".join(regions)
    return ("NAME:\n   lumocli config switch - " + usage + "\n\n"
            "USAGE:\n   lumocli config switch [arguments...]\n")


def command_help(help_name, usage, flag_lines=None):
    """Command help of a leaf; flag_lines already aligned."""
    text = f"NAME:\n   {help_name} - {usage}\n\nUSAGE:\n   {help_name}"
    if flag_lines:
        text += " [command options] [arguments...]\n\nOPTIONS:\n"
        text += "".join("   " + l + "\n" for l in flag_lines) + "   \n"
    else:
        text += " [arguments...]\n"
    return text
