"""calvendra-web --check against settings a careless administrator, or an
attacker who can write one file, would give it: each refused with file and
line (exit 64) or warned about, and never a hang or a huge read."""

import os
import shutil
import stat
import subprocess

import pytest

WEB = os.environ["CALVENDRA_WEB"]


def check(directory, text, mode=0o600, stdin=subprocess.DEVNULL):
    path = os.path.join(directory, "service.toml")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    done = subprocess.run([WEB, "--config", path, "--check"], stdin=stdin,
                          capture_output=True, text=True, timeout=10)
    return done.returncode, done.stdout + done.stderr, path


def secret_file(directory, content, mode=0o600):
    path = os.path.join(directory, "token")
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


def alarms(count, program="/bin/true"):
    return "".join(f'[[alarm]]\nname = "a{i}"\nthreshold_c = 50\ncommand = ["{program}"]\n'
                   for i in range(count))


def test_refused_with_file_and_line(tmp_path):
    d = str(tmp_path)
    big = secret_file(d, b"0123456789abcdef0123" + b"x" * 5000)
    writable = os.path.join(d, "alarm-program")
    shutil.copy("/bin/true", writable)
    os.chmod(writable, 0o777)
    cases = [
        ('[http]\nlisten = "127.0.0.1\\u0000 and more"\n',
         ":2: [http] listen: must not contain a NUL"),
        ('[share]\npath = "/run/x\\u0000y"\n', ":2: [share] path: must not contain a NUL"),
        ('[[alarm]]\nname = "n"\nthreshold_c = 50\ncommand = ["/bin/true", "a\\u0000b"]\n',
         ":4: [[alarm]] 1 command: must not contain a NUL"),
        ('[http.auth]\ntoken_file = "/dev/zero"\n', ":2: [http] auth token_file: /dev/zero is not "
         "a regular file"),
        (f'[http.auth]\ntoken_file = "{big}"\n', "is larger than 4096 bytes"),
        (f'[http.auth]\ntoken_file = "{d}"\n', "is not a regular file"),
        (alarms(65), ":257: [[alarm]] 65: at most 64 [[alarm]] tables are taken"),
        (alarms(1, writable), ":4: [[alarm]] 1 command: " + writable +
         " is writable by every user (mode 0777)"),
    ]
    for text, says in cases:
        rc, output, _ = check(d, text)
        assert rc == 64 and says in output, f"{text[:80]!r}: exit {rc}\n{output}"


def test_a_secret_file_that_is_a_pipe_does_not_hang(tmp_path):
    # Standard input a pipe nobody writes to: reading it would wait forever.
    reader, writer = os.pipe()
    try:
        rc, output, _ = check(str(tmp_path), '[http.auth]\ntoken_file = "/dev/stdin"\n',
                              stdin=reader)
    finally:
        os.close(reader)
        os.close(writer)
    assert rc == 64 and "is not a regular file" in output, output


def test_sixty_four_alarms_are_taken(tmp_path):
    rc, output, _ = check(str(tmp_path), alarms(64))
    assert rc == 0, output


def test_careless_permissions_are_warned_about(tmp_path):
    d = str(tmp_path)
    token = secret_file(d, b"0123456789abcdef0123\n", mode=0o644)
    program = os.path.join(d, "group-writable")
    shutil.copy("/bin/true", program)
    os.chmod(program, 0o775)
    rc, output, path = check(d, f'[http.auth]\ntoken_file = "{token}"\n' + alarms(1, program),
                             mode=0o666)
    assert rc == 0, output
    assert f"warning: {path}: writable by every user (mode 0666)" in output, output
    assert (f"warning: {path}:2: [http] auth token_file: {token} is readable by every user "
            "(mode 0644)") in output, output
    assert f"{program} is writable by its group (mode 0775)" in output, output
    assert "the settings work, but mind the 3 warnings above" in output, output
    # Made right, nothing is said.
    os.chmod(token, 0o600)
    os.chmod(program, 0o755)
    rc, output, _ = check(d, f'[http.auth]\ntoken_file = "{token}"\n' + alarms(1, program))
    assert rc == 0 and "warning" not in output and "the settings are good" in output, output
