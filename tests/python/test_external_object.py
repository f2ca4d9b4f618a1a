"""ExternalObject: construction, comparison, from_tuple and from_reference_string."""

import pytest

from _lowlevel import ExternalObject

# -- the class ------------------------------------------------------------------


def test_class_properties_and_docstrings():
    assert ExternalObject.__module__ == "vaskel"
    assert ExternalObject.__text_signature__ == "(name, id)"
    assert ExternalObject.__doc__ == (
        "External objects represent values which live in an external namespace (like\n"
        "the Odoo model namespace) and have a identifiers or type [`u64`]."
    )
    assert ExternalObject.from_tuple.__text_signature__ == "($cls, ob)"
    assert ExternalObject.from_tuple.__doc__ == "Create an external object from a tuple of `(name, id)`."
    assert ExternalObject.from_reference_string.__text_signature__ == "($cls, ob)"
    assert ExternalObject.from_reference_string.__doc__ == (
        "Create an external object from a string with format `(name, id)` -- the\n"
        "parenthesis are optional, but they MUST match if present."
    )


def test_fields_are_not_exposed_and_nothing_can_be_added():
    e = ExternalObject("a", 1)
    for name in ("name", "id"):
        with pytest.raises(AttributeError):
            getattr(e, name)
    with pytest.raises(AttributeError):
        e.extra = 1


def test_unhashable():
    with pytest.raises(TypeError, match="unhashable"):
        hash(ExternalObject("a", 1))
    with pytest.raises(TypeError):
        {ExternalObject("a", 1)}


# -- constructor -----------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("catalog.item", 7), {}),
        ((), {"id": 7, "name": "catalog.item"}),
        (("catalog.item",), {"id": 7}),
    ],
)
def test_constructor_by_position_and_keyword(args, kwargs):
    assert ExternalObject(*args, **kwargs) == ExternalObject("catalog.item", 7)


@pytest.mark.parametrize("ident", [0, 2**64 - 1])
def test_constructor_accepts_the_whole_u64_range(ident):
    assert ExternalObject("", ident) == ExternalObject("", ident)
    assert ExternalObject("", ident) != ExternalObject("", ident ^ 1)


class Index:
    def __index__(self):
        return 9


def test_constructor_takes_any_index_as_id():
    assert ExternalObject("a", Index()) == ExternalObject("a", 9)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("a", -1), {}, OverflowError, None),
        (("a", 2**64), {}, OverflowError, None),
        ((1, 2), {}, TypeError, "argument 'name': "),
        (("a", 1.0), {}, TypeError, "argument 'id': "),
        (("a", "1"), {}, TypeError, "argument 'id': "),
        (("a",), {}, TypeError, "ExternalObject.__new__() missing 1 required positional argument: 'id'"),
        ((), {}, TypeError, "ExternalObject.__new__() missing 2 required positional arguments: 'name' and 'id'"),
        (("a", 1, 2), {}, TypeError, "ExternalObject.__new__() takes 2 positional arguments but 3 were given"),
        (("a", 1), {"x": 1}, TypeError, "ExternalObject.__new__() got an unexpected keyword argument 'x'"),
        (("a", 1), {"name": "b"}, TypeError, "ExternalObject.__new__() got multiple values for argument 'name'"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        ExternalObject(*args, **kwargs)
    if message is None:
        assert "argument" not in str(info.value)
    else:
        assert str(info.value).startswith(message)


def test_conversion_error_keeps_its_cause():
    with pytest.raises(TypeError) as info:
        ExternalObject(1, 2)
    assert isinstance(info.value.__cause__, TypeError)
    assert str(info.value) == "argument 'name': " + str(info.value.__cause__)


# -- comparison ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (("a", 1), ("a", 1), True),
        (("a", 5), ("a", 6), False),
        (("a", 1), ("b", 1), False),
        (("", 0), ("", 0), True),
        (("\u00e9", 1), ("e\u0301", 1), False),  # compared as text, not normalised
    ],
)
def test_equality(a, b, equal):
    x, y = ExternalObject(*a), ExternalObject(*b)
    assert (x == y) is equal
    assert (x != y) is (not equal)
    assert (y == x) is equal


@pytest.mark.parametrize(
    "op, name",
    [
        (lambda a, b: a < b, "Lt"),
        (lambda a, b: a <= b, "Le"),
        (lambda a, b: a > b, "Gt"),
        (lambda a, b: a >= b, "Ge"),
    ],
)
def test_ordering_is_refused(op, name):
    with pytest.raises(TypeError) as info:
        op(ExternalObject("a", 1), ExternalObject("a", 2))
    assert str(info.value) == f"Invalid cmp operator {name}"


def test_comparison_with_other_types_falls_back_to_python():
    e = ExternalObject("a", 1)
    assert (e == ("a", 1)) is False
    assert (e != ("a", 1)) is True
    assert (("a", 1) == e) is False
    with pytest.raises(TypeError, match="not supported between instances"):
        e < 1
    with pytest.raises(TypeError, match="not supported between instances"):
        1 >= e


# -- subclasses ------------------------------------------------------------------------


class LocalRef(ExternalObject):
    pass


def test_subclass_instances_compare_with_the_base_class():
    r = LocalRef("a", 1)
    assert type(r) is LocalRef
    assert r == ExternalObject("a", 1)
    assert ExternalObject("a", 1) == r
    assert r != LocalRef("a", 2)
    r.note = "subclasses have a __dict__"
    assert r.note == "subclasses have a __dict__"


def test_class_methods_through_a_subclass_return_the_base_class():
    for made in (LocalRef.from_tuple(("a", 1)), LocalRef.from_reference_string("a, 1")):
        assert type(made) is ExternalObject
        assert made == ExternalObject("a", 1)


def test_subclass_with_its_own_constructor():
    class Named(ExternalObject):
        def __new__(cls, ident):
            return super().__new__(cls, "named", ident)

    assert Named(3) == ExternalObject("named", 3)


# -- from_tuple ---------------------------------------------------------------------------


def test_from_tuple():
    assert ExternalObject.from_tuple(("catalog.item", 7)) == ExternalObject("catalog.item", 7)
    assert ExternalObject.from_tuple(ob=("x", 2**64 - 1)) == ExternalObject("x", 2**64 - 1)


class Pair(tuple):
    pass


def test_from_tuple_accepts_subclasses_of_tuple_and_str():
    class Name(str):
        pass

    assert ExternalObject.from_tuple(Pair((Name("a"), Index()))) == ExternalObject("a", 9)


@pytest.mark.parametrize(
    "ob, exc, message",
    [
        (["a", 1], TypeError, "Expected a tuple with exactly two items"),
        ("a, 1", TypeError, "Expected a tuple with exactly two items"),
        (None, TypeError, "Expected a tuple with exactly two items"),
        ((), ValueError, "Expected a tuple with exactly two items"),
        (("a",), ValueError, "Expected a tuple with exactly two items"),
        (("a", 1, 2), ValueError, "Expected a tuple with exactly two items"),
        ((1, 1), TypeError, None),
        ((b"a", 1), TypeError, None),
        (("a", 1.0), TypeError, None),
        (("a", "1"), TypeError, None),
        (("a", -1), OverflowError, None),
        (("a", 2**64), OverflowError, None),
    ],
)
def test_from_tuple_errors(ob, exc, message):
    with pytest.raises(exc) as info:
        ExternalObject.from_tuple(ob)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    else:
        assert "argument" not in str(info.value)


def test_from_tuple_binding_messages():
    with pytest.raises(TypeError, match=r"^ExternalObject.from_tuple\(\) missing 1 required positional argument: 'ob'$"):
        ExternalObject.from_tuple()
    with pytest.raises(TypeError, match=r"^ExternalObject.from_reference_string\(\) takes 1 positional arguments but 2 were given$"):
        ExternalObject.from_reference_string("a, 1", 2)


# -- from_reference_string -------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, name, ident",
    [
        ("(catalog.item, 12)", "catalog.item", 12),
        ("catalog.item,12", "catalog.item", 12),
        ("catalog.item ,  12", "catalog.item", 12),
        ("(catalog.item, 12", "catalog.item", 12),  # a lone "(" stays, the search skips it
        ("catalog.item, 12)", "catalog.item", 12),  # so does a lone ")"
        ("x: catalog.item, 12 y", "catalog.item", 12),
        ("a b, 3", "b", 3),
        ("a, 3, 4", "a", 3),
        ("a, 3b", "a", 3),
        ("((a, 3))", "a", 3),  # only one pair is dropped; the search finds the rest
        ("res-partner_2.x, 0", "res-partner_2.x", 0),
        ("a, 18446744073709551615", "a", 2**64 - 1),
        ("a, 007", "a", 7),
        ("a\t,\n5", "a", 5),
        # Unicode word characters, marks and connector punctuation belong to the name.
        ("caf\u00e9, 1", "caf\u00e9", 1),
        ("\u043c\u043e\u0434\u0435\u043b\u044c, 2", "\u043c\u043e\u0434\u0435\u043b\u044c", 2),
        ("e\u0301\u203f, 3", "e\u0301\u203f", 3),
        ("\u0663a, 4", "\u0663a", 4),  # an Arabic-Indic digit is a \d in the name
        # Every White_Space character may surround the comma, U+000B and U+0085 included.
        ("a\u000b,\u00855", "a", 5),
        ("a\u3000,\u20286", "a", 6),
        ("a\u00a0, 7", "a", 7),
        ("a+b, 8", "b", 8),
    ],
)
def test_from_reference_string(text, name, ident):
    assert ExternalObject.from_reference_string(text) == ExternalObject(name, ident)


class Text(str):
    pass


def test_from_reference_string_accepts_a_str_subclass():
    assert ExternalObject.from_reference_string(Text("(a, 1)")) == ExternalObject("a", 1)


@pytest.mark.parametrize(
    "ob, shown",
    [
        ("()", "()"),
        ("", ""),
        ("name 5", "name 5"),
        ("name,", "name,"),
        (", 5", ", 5"),
        ("name, x", "name, x"),
        ("a;1", "a;1"),
        (5, "5"),
        (None, "None"),
        (("a", 1), "('a', 1)"),
        (b"a, 1", "b'a, 1'"),
        # An id that \d accepts but that is no u64: refused, not guessed.
        ("a, 18446744073709551616", "a, 18446744073709551616"),
        ("a, \u0661\u0662", "a, \u0661\u0662"),
    ],
)
def test_from_reference_string_errors(ob, shown):
    with pytest.raises(ValueError) as info:
        ExternalObject.from_reference_string(ob)
    assert str(info.value) == f"Expected a string with the format `(name, id)`, got '{shown}'"


def test_from_reference_string_from_several_threads():
    import threading

    errors = []
    start = threading.Barrier(8)

    def work(n):
        start.wait()
        for i in range(200):
            if ExternalObject.from_reference_string(f"(m{n}, {i})") != ExternalObject(f"m{n}", i):
                errors.append((n, i))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
