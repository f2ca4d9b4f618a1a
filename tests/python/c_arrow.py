"""Arrow C data structures built by hand with ctypes: producers that no
library would make (schemas nested 100,000 levels deep, lengths no buffer
can hold), to show what the column reader refuses."""

import ctypes


class ArrowSchema(ctypes.Structure):
    pass


class ArrowArray(ctypes.Structure):
    pass


SCHEMA_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowSchema))
ARRAY_RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArray))

ArrowSchema._fields_ = [
    ("format", ctypes.c_char_p), ("name", ctypes.c_char_p), ("metadata", ctypes.c_char_p),
    ("flags", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(ArrowSchema))), ("dictionary", ctypes.POINTER(ArrowSchema)),
    ("release", SCHEMA_RELEASE), ("private_data", ctypes.c_void_p)]
ArrowArray._fields_ = [
    ("length", ctypes.c_int64), ("null_count", ctypes.c_int64), ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64), ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)), ("children", ctypes.POINTER(ctypes.POINTER(ArrowArray))),
    ("dictionary", ctypes.POINTER(ArrowArray)), ("release", ARRAY_RELEASE), ("private_data", ctypes.c_void_p)]


def _release_schema(s):
    s.contents.release = SCHEMA_RELEASE()


def _release_array(a):
    a.contents.release = ARRAY_RELEASE()


_RELEASE_SCHEMA = SCHEMA_RELEASE(_release_schema)
_RELEASE_ARRAY = ARRAY_RELEASE(_release_array)

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class Producer:
    """Hands out one schema and one array (the nodes given by `schema_node`
    and `array_node`, kept alive here) through __arrow_c_array__."""

    def __init__(self, schema, array):
        self.keep = []
        self.schema = schema
        self.array = array

    def __arrow_c_array__(self, requested_schema=None):
        return (_capsule_new(ctypes.addressof(self.schema), b"arrow_schema", None),
                _capsule_new(ctypes.addressof(self.array), b"arrow_array", None))


def _link(keep, node, children, dictionary, release):
    """Sets a node's children, dictionary and release callback; keeps it."""
    node.n_children = len(children)
    if children:
        kids = (ctypes.POINTER(type(node)) * len(children))(*[ctypes.pointer(c) for c in children])
        keep.append(kids)
        node.children = kids
    if dictionary is not None:
        node.dictionary = ctypes.pointer(dictionary)
    node.release = release
    keep.append(node)
    return node


def schema_node(keep, fmt, children=(), dictionary=None, name=b"x"):
    s = ArrowSchema()
    s.format, s.name, s.flags = fmt, name, 2  # nullable
    return _link(keep, s, children, dictionary, _RELEASE_SCHEMA)


def array_node(keep, length, buffers, children=(), dictionary=None, offset=0, null_count=0):
    a = ArrowArray()
    a.length, a.offset, a.null_count = length, offset, null_count
    bufs = (ctypes.c_void_p * max(len(buffers), 1))(*buffers)
    keep.append(bufs)
    a.n_buffers, a.buffers = len(buffers), bufs
    return _link(keep, a, children, dictionary, _RELEASE_ARRAY)


def column(fmt, length, buffers, keep=None, **kw):
    """A one-array producer of a plain column."""
    keep = [] if keep is None else keep
    p = Producer(schema_node(keep, fmt), array_node(keep, length, buffers, **kw))
    p.keep = keep
    return p


def _nested(depth, wrap):
    """An int32 column of one row (a 0), wrapped `depth` times by
    wrap(keep, zero, schema, array) -> (schema, array)."""
    keep = []
    zero = ctypes.c_int32(0)
    keep.append(zero)
    schema = schema_node(keep, b"i")
    array = array_node(keep, 1, [None, ctypes.addressof(zero)])
    for _ in range(depth):
        schema, array = wrap(keep, zero, schema, array)
    p = Producer(schema, array)
    p.keep = keep
    return p


def nested_structs(depth):
    """A struct of a struct of ... of an int32, `depth` levels."""
    return _nested(depth, lambda keep, zero, schema, array: (schema_node(keep, b"+s", [schema]),
                                                            array_node(keep, 1, [None], [array])))


def chained_dictionaries(depth):
    """Dictionary of dictionary of ... int32 indices, `depth` levels."""
    return _nested(depth, lambda keep, zero, schema, array: (
        schema_node(keep, b"i", dictionary=schema),
        array_node(keep, 1, [None, ctypes.addressof(zero)], dictionary=array)))
