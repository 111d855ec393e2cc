"""The server's static directory, taken over by a test class and put back afterwards.

`take_over()` moves whatever is at the directory aside (a rename, so a school's files come
back exactly as they were) and leaves an empty directory; `give_back()` removes what the
test made and moves the saved one back. Call both while the harness holds the port lock
(after ServerTestCase.setUpClass, before its tearDownClass), so no other black-box test
sees the test's files. A run that died before giving back is repaired by the next one."""
import os
import shutil

STATIC = "/opt/pellorix/brindlewick-app/static"
REPO_STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "static")
_SAVED = STATIC + ".saved-by-page-tests"
_MADE = STATIC + ".made-by-page-tests"   # marks parent directories the test created


def _remove(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)


def _repair():
    """Puts back what an earlier run that died left aside."""
    if os.path.lexists(_SAVED):
        _remove(STATIC)
        os.rename(_SAVED, STATIC)


def take_over():
    _repair()
    parent = os.path.dirname(STATIC)
    if not os.path.isdir(parent):
        os.makedirs(parent)
        with open(_MADE, "w") as f:
            f.write(parent + "\n")
    if os.path.lexists(STATIC):
        os.rename(STATIC, _SAVED)
    os.mkdir(STATIC)
    return STATIC


def give_back():
    _remove(STATIC)
    if os.path.lexists(_SAVED):
        os.rename(_SAVED, STATIC)
    elif os.path.exists(_MADE):
        with open(_MADE) as f:
            parent = f.read().strip()
        os.unlink(_MADE)
        # only the directories this test made, and only when nothing else landed there
        while parent.startswith("/opt/") and os.path.isdir(parent) and not os.listdir(parent):
            os.rmdir(parent)
            parent = os.path.dirname(parent)


def write(rel, data):
    path = os.path.join(STATIC, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)
    return path
