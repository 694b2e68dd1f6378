"""The texts a host sends for a person to read, as a client receives them, and the words of
another platform none of them may carry."""

FOREIGN_WORDS = ("Mac", "iPad", "System Settings", "\u2318", "menu bar")

# Control messages whose texts the host writes itself (window titles, file names and the like in
# other messages come from the desktop, not from the host).
TEXT_MESSAGES = ("error", "userSwitchResult", "sessionClosed", "networkStatus")


def strings_in(value):
    """Every string inside a decoded JSON value."""
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from strings_in(item)
    elif isinstance(value, list):
        for item in value:
            yield from strings_in(item)


def foreign_texts(messages):
    """(message name, text) for every host-written text in `messages` ((name, body) pairs) that
    names another platform."""
    found = []
    for name, body in messages:
        if name not in TEXT_MESSAGES:
            continue
        for text in strings_in(body):
            if any(word in text for word in FOREIGN_WORDS):
                found.append((name, text))
    return found
