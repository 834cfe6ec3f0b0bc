"""The plain twin of a list view, and arguments whose own code changes the store.

A list view converts its arguments first (positions and slice bounds, then values, an iterable
read whole), then finds its list again by its path, and acts; a list gone meanwhile reads as
empty, and a write that adds makes it again. `Twin` is that behaviour written over plain dicts and
lists: where the list stays in its place it does exactly what the plain list does, since a list
too converts its index before it touches its items. The hooks below run an action on the store of
their own side (the cog's, through its views; or the plain one) whenever Python asks them for their
value, so the same scripted argument changes both stores at the same moment."""

import copy
import functools
import json
import operator
import sys


def json_value(x):
    return json.loads(json.dumps(x))


RECORD_FIELDS = (("content", str, ""), ("channel_id", int, 0), ("is_reply", bool, False), ("is_bot", bool, False),
                 ("is_webhook", bool, False))


def content_record(x):
    """A content record as the store keeps it, read in the order the view reads it."""
    out = {"content": x.get("content", "")}
    out["timestamp"] = float(x["timestamp"])
    for name, kind, default in RECORD_FIELDS[1:]:
        out[name] = kind(x.get(name, default))
    return {name: out[name] for name in ("content", "timestamp", "channel_id", "is_reply", "is_bot", "is_webhook")}


# How each list store converts a value it is given.
CONVERT = {"recent_actions": float, "recent_message_contents": content_record, "quarantined_users": json_value}


class Side:
    """One store (the cog's through its views, or a plain dict) and the list at `path` in it."""

    def __init__(self, root, path, store):
        self.root, self.path, self.store = root, path, store

    def find(self):
        node = self.root
        for key in self.path:
            if key not in node:
                return None
            node = node[key]
        return node

    def make(self):
        node = self.root
        for key in self.path[:-1]:
            node = node.setdefault(key, {})
        return node.setdefault(self.path[-1], [])

    # The actions a hook can run.
    def act(self, action):
        name, arg = action
        if name == "empty":
            if (found := self.find()) is not None:
                found.clear()
        elif name == "drop":
            self.root.pop(self.path[0], None)
        elif name == "drop-parent":
            node = self.root
            for key in self.path[:-2]:
                if key not in node:
                    return
                node = node[key]
            node.pop(self.path[-2], None)
        elif name == "grow":
            # Up to a few items: a loop over the list that grows it at every step ends, as
            # it would not over a plain list.
            if len(target := self.make()) < 6:
                target.append(arg)
        elif name == "replace":
            node = self.root
            for key in self.path[:-1]:
                node = node.setdefault(key, {})
            node[self.path[-1]] = list(arg)
        elif name == "pop":
            if found := self.find():
                found.pop(0)


class Hook:
    def __init__(self, side, action):
        self.side, self.action = side, action

    def run(self):
        self.side.act(self.action)


class Number(Hook):
    """A number whose reading, as a position (__index__) or as a float, runs the action."""

    def __init__(self, side, action, x):
        super().__init__(side, action)
        self.x = x

    def __index__(self):
        self.run()
        return int(self.x)

    def __float__(self):
        self.run()
        return float(self.x)


class Items(list):
    """A list whose iteration runs the action first."""

    def __init__(self, side, action, items):
        super().__init__(items)
        self.hook = Hook(side, action)

    def __iter__(self):
        self.hook.run()
        return super().__iter__()


class Equal(Hook):
    """Compares as `target` does, then runs the action: at each comparison."""

    __hash__ = None

    def __init__(self, side, action, target):
        super().__init__(side, action)
        self.target = target

    def __eq__(self, other):
        equal = other == self.target
        self.run()
        return equal

    def __repr__(self):
        return f"Equal({self.target!r})"


class SortKey(Hook):
    def __init__(self, side, action, project):
        super().__init__(side, action)
        self.project = project

    def __call__(self, item):
        self.run()
        return self.project(item)


class Twin:
    """A list view's behaviour over plain data (see the module's text)."""

    def __init__(self, side):
        self.side = side

    def convert(self, value):
        return CONVERT[self.side.store](value)

    def found(self):
        found = self.side.find()
        return [] if found is None else found

    def live(self):
        """The items one at a time, the list found again before each."""
        i = 0
        while i < len(self.found()):
            yield self.found()[i]
            i += 1

    def __len__(self):
        return len(self.found())

    def __iter__(self):
        return self.live()

    def __reversed__(self):
        i = len(self) - 1
        while 0 <= i < len(self):
            yield self.found()[i]
            i -= 1

    def __getitem__(self, index):
        index = bounds(index)
        return self.found()[index]

    def __setitem__(self, index, value):
        index = bounds(index)
        if not isinstance(index, slice):
            value = self.convert(value)
            self.found()[index] = value
            return
        values = [self.convert(x) for x in slice_items(value, index)]
        target = self.side.make() if index.step in (None, 1) else self.found()
        target[index] = values

    def __delitem__(self, index):
        index = bounds(index)
        del self.found()[index]

    def insert(self, index, value):
        index = operator.index(index)
        value = self.convert(value)
        self.side.make().insert(index, value)

    def append(self, value):
        value = self.convert(value)
        self.side.make().append(value)

    def extend(self, values):
        values = [self.convert(x) for x in list(values)]
        if values:
            self.side.make().extend(values)

    def pop(self, index=-1):
        index = operator.index(index)
        return self.found().pop(index)

    def clear(self):
        self.found().clear()

    def reverse(self):
        self.found().reverse()

    def __contains__(self, value):
        return any(x is value or x == value for x in self.live())

    def count(self, value):
        return sum(1 for x in self.live() if x is value or x == value)

    def index(self, value, start=0, stop=sys.maxsize):
        start, stop = operator.index(start), operator.index(stop)
        n = len(self)
        start = max(start + n, 0) if start < 0 else start
        stop = max(stop + n, 0) if stop < 0 else stop
        i = start
        while i < stop and i < len(self):
            x = self.found()[i]
            if x is value or x == value:
                return i
            i += 1
        return [].index(value)

    def remove(self, value):
        for i, x in enumerate(self.live()):
            if x is value or x == value:
                if i < len(self):
                    del self.found()[i]
                return
        [].remove(value)

    def copy(self):
        return copy.deepcopy(self.found())

    def __add__(self, other):
        return self.copy() + (other.copy() if isinstance(other, Twin) else other)

    def __radd__(self, other):
        return other + self.copy()

    def __mul__(self, count):
        if hasattr(type(count), "__index__"):
            count = operator.index(count)
        return self.copy() * count

    __rmul__ = __mul__

    def __imul__(self, count):
        count = operator.index(count)
        if found := self.side.find():
            found *= count
        return self

    def compare(self, other, op):
        """As a list compares, finding the list again for every item."""
        if not isinstance(other, list):
            return NotImplemented
        if len(self) != len(other) and op in (operator.eq, operator.ne):
            return op is operator.ne
        i = 0
        while i < len(self) and i < len(other):
            x, y = self.found()[i], other[i]
            if not (x is y or x == y):
                break
            i += 1
        if i >= len(self) or i >= len(other):
            return op(len(self), len(other))
        if op in (operator.eq, operator.ne):
            return op is operator.ne
        return op(self.found()[i], other[i])

    __eq__ = functools.partialmethod(compare, op=operator.eq)
    __ne__ = functools.partialmethod(compare, op=operator.ne)
    __lt__ = functools.partialmethod(compare, op=operator.lt)
    __le__ = functools.partialmethod(compare, op=operator.le)
    __gt__ = functools.partialmethod(compare, op=operator.gt)
    __ge__ = functools.partialmethod(compare, op=operator.ge)

    def sort(self, *, key=None, reverse=False):
        found = self.side.find()
        if found is None:
            return
        items = list(found)
        found.clear()
        plain = copy.deepcopy(items)  # what the key sees
        order = list(range(len(items)))
        try:
            order.sort(key=lambda i: plain[i] if key is None else key(plain[i]), reverse=reverse)
        except Exception:
            self.put_back(items)
            raise
        if self.put_back([items[i] for i in order]):
            raise ValueError("list modified during sort")

    def put_back(self, items):
        found = self.side.find()
        if found is None:
            return False
        changed = len(found) != 0
        found[:] = items
        return changed


def bounds(index):
    """A position or slice with its bounds read as a list reads them: step, start, stop."""
    if isinstance(index, slice):
        step = None if index.step is None else operator.index(index.step)
        start = None if index.start is None else operator.index(index.start)
        stop = None if index.stop is None else operator.index(index.stop)
        return slice(start, stop, step)
    if not hasattr(type(index), "__index__"):
        [][index]  # the list's own TypeError
    return operator.index(index)


def slice_items(value, index):
    try:
        return list(value)
    except TypeError:
        raise TypeError("can only assign an iterable" if index.step in (None, 1)
                        else "must assign iterable to extended slice") from None
