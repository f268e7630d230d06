"""A whole card as a 1024-byte image, read and written through a Reader."""

SECTORS, BLOCKS_PER_SECTOR, BLOCK = 16, 4, 16


def dump(reader, keys):
    """The whole card as 1024 bytes; each trailer gets back the key A that
    opened its sector (a card shows zeros there)."""
    out = bytearray()
    for sector in range(SECTORS):
        first = sector * BLOCKS_PER_SECTOR
        key = keys[sector]
        data = bytearray(reader.read(first, 3, key=key) + reader.read(first + 3, key=key))
        data[48:54] = key
        out += data
    return bytes(out)


def restore(reader, image, keys):
    """Data blocks back onto the card (not block 0, not the trailers)."""
    for sector in range(SECTORS):
        first = sector * BLOCKS_PER_SECTOR
        start = 1 if sector == 0 else 0
        chunk = image[(first + start) * BLOCK:(first + 3) * BLOCK]
        reader.write(first + start, chunk, key=keys[sector])
