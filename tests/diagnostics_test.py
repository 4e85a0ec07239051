"""Every message the tools can print has an entry in DIAGNOSTICS of quorl(1)
and in the README's Diagnostics.

    diagnostics_test.py SOURCE_DIR MAN_PAGE

The messages are the string literals of core/, teleport/ and app/ that begin
as a message does and end in a newline, adjacent literals joined as the
compiler joins them. An entry shows a message as the tool prints it, its
internal runs of spaces included, with a word such as N or VALUE for each
value the message fills in. A message filled in from a table of the code is
asked for once for each row: the token count of each line, the faults of
each matrix.
"""

import re
import subprocess
import sys
from pathlib import Path

MESSAGE_STARTS = ("quorl: ", "[ERROR] ", "incorrect ", "Unrecognized option", "Option ", "Wrong number")
# The <cinttypes> macros that the messages use, as the conversions they stand for.
FORMAT_MACROS = {"PRId64": "ld", "PRIu64": "lu"}
CONVERSION = re.compile(r"%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXeEfgGcs]")
# Line 2's vectors are counted by a message of their own, never by tokens.
LINES_NOT_COUNTED_BY_TOKENS = {2}
# The reader ends rm's last column at its number of values; only a caller's
# watch, which the tools have none of, interrupts a run.
NEVER_PRINTED = {"quorl: rm is malformed: its last column ends at %ld, not at the %ld stored values",
                 "quorl: interrupted"}


def literal_runs(text):
    """Each run of adjacent string literals of C++ source text, joined and
    decoded, with the format macros between them; comments are skipped."""
    runs, run, i = [], None, 0
    while i < len(text):
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 2
        elif text[i] == "'":
            i = re.compile(r"'(?:\\.|[^'\\])*'").match(text, i).end()
        elif text[i] == '"':
            end = re.compile(r'"(?:\\.|[^"\\])*"').match(text, i).end()
            piece = re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t", "r": "\r"}.get(m.group(1), m.group(1)),
                           text[i + 1:end - 1])
            run = (run or "") + piece
            i = end
        elif text[i].isspace():
            i += 1
        else:
            macro = next((name for name in FORMAT_MACROS if text.startswith(name, i)), None)
            if macro is not None and run is not None:
                run += FORMAT_MACROS[macro]
                i += len(macro)
                continue
            if run is not None:
                runs.append(run)
                run = None
            i += 1
    if run is not None:
        runs.append(run)
    return runs


def code_messages(source):
    """The message formats of the code, and the code's tables they are
    filled in from."""
    texts = [path.read_text() for layer in ("core", "teleport", "app") for path in sorted((source / layer).glob("*.[ch]*"))]
    messages = {run for text in texts for run in literal_runs(text)
                if run.startswith(MESSAGE_STARTS) and run.endswith("\n")}
    code = "\n".join(texts)
    table = re.search(r"line_content\[\]\s*=\s*\{(.*?)\};", code, re.S)
    line_content = literal_runs(table.group(1))
    matrices = sorted(set(re.findall(r'check_smat\(\s*\w+\s*,\s*"(\w+)"', code)))
    return messages, line_content, matrices


def filled_in(messages, line_content, matrices):
    """Each message as an entry shows it: one for each row of the table it is
    filled in from."""
    for message in sorted(messages):
        message = message[:-1]
        if "line %d (%s)" in message:
            for number, content in enumerate(line_content):
                if number >= 1 and number not in LINES_NOT_COUNTED_BY_TOKENS:
                    yield message.replace("line %d (%s)", f"line {number} ({content})", 1)
        elif message.startswith("quorl: %s is malformed"):
            for matrix in matrices:
                yield message.replace("%s", matrix, 1)
        else:
            yield message


def printed(messages, line_content, matrices):
    return [message for message in filled_in(messages, line_content, matrices) if message not in NEVER_PRINTED]


def pattern(message):
    """A message with a word for each value it fills in."""
    pieces = CONVERSION.split(message)
    return re.compile(r"\S+".join(re.escape(piece) for piece in pieces))


def section(text, heading, next_heading):
    start = re.search(heading, text, re.M)
    if start is None:
        return ""
    end = re.compile(next_heading, re.M).search(text, start.end())
    return text[start.end():end.start() if end else len(text)]


def main():
    source, man_page = Path(sys.argv[1]), sys.argv[2]
    page = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=10000n", man_page], capture_output=True,
                          text=True, check=True).stdout
    documents = {
        "quorl(1) DIAGNOSTICS": section(page, r"^DIAGNOSTICS$", r"^\S"),
        "README.md Diagnostics": section((source / "README.md").read_text(), r"^## Diagnostics$", r"^## "),
    }
    messages, line_content, matrices = code_messages(source)
    assert len(messages) > 30 and len(line_content) == 11 and matrices == ["am", "rm"], (messages, matrices)
    missing = [(name, message) for message in printed(messages, line_content, matrices)
               for name, text in documents.items() if not pattern(message).search(text)]
    for name, message in missing:
        print(f"{name} has no entry for: {message!r}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
