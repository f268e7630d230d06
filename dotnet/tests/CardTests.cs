using System;
using System.IO;
using System.Linq;
using NUnit.Framework;

namespace PkMifare232.Tests
{
    /// <summary>A whole 1K card as a 1024-byte image, read and written through a Reader.</summary>
    public static class CardImage
    {
        public const int Sectors = 16, BlocksPerSector = 4, Block = 16;

        /// <summary>The whole card; each trailer gets back the key A that
        /// opened its sector (a card shows zeros there).</summary>
        public static byte[] Dump(Reader reader, byte[][] keys)
        {
            var image = new byte[Sectors * BlocksPerSector * Block];
            for (int sector = 0; sector < Sectors; sector++)
            {
                int first = sector * BlocksPerSector;
                var data = reader.Read(first, 3, keys[sector]).Concat(reader.Read(first + 3, key: keys[sector])).ToArray();
                Array.Copy(keys[sector], 0, data, 48, 6);
                Array.Copy(data, 0, image, first * Block, data.Length);
            }
            return image;
        }

        /// <summary>The data blocks back onto the card (not block 0, not the trailers).</summary>
        public static void Restore(Reader reader, byte[] image, byte[][] keys)
        {
            for (int sector = 0; sector < Sectors; sector++)
            {
                int first = sector * BlocksPerSector;
                int start = sector == 0 ? 1 : 0;
                var chunk = new byte[(3 - start) * Block];
                Array.Copy(image, (first + start) * Block, chunk, 0, chunk.Length);
                reader.Write(first + start, chunk, keys[sector]);
            }
        }
    }

    [TestFixture]
    public class CardTests : SimulatorFixture
    {
        [Test]
        public void DumpAndRestoreRoundTrip()
        {
            var keys = Enumerable.Repeat(Reader.TransportKey, CardImage.Sectors).ToArray();
            keys[5] = Hex("0123456789AB"); // sector 5 gets a key of its own
            Reader.ChangeKey(5 * 4, keys[5]);
            var pattern = Enumerable.Range(0, 1024).Select(i => (byte)(i * 7 + 3)).ToArray();
            CardImage.Restore(Reader, pattern, keys);
            var first = CardImage.Dump(Reader, keys);
            for (int block = 0; block < 64; block++)
            {
                var b = first.Skip(block * 16).Take(16).ToArray();
                if (block == 0)
                    Assert.That(b.Take(4), Is.EqualTo(Hex("DEADBEEF")));
                else if (block % 4 == 3)
                    Assert.That(b.Skip(6).Take(4), Is.EqualTo(Hex("FF078069")), "trailer " + block);
                else
                    Assert.That(b, Is.EqualTo(pattern.Skip(block * 16).Take(16)), "block " + block);
            }
            // Wipe the data, restore the dump, and read back the same card.
            CardImage.Restore(Reader, new byte[1024], keys);
            Assert.That(CardImage.Dump(Reader, keys), Is.Not.EqualTo(first));
            CardImage.Restore(Reader, first, keys);
            Assert.That(CardImage.Dump(Reader, keys), Is.EqualTo(first));
            // The simulator's own copy of the card agrees, key A included.
            var saved = Path.Combine(Work, "card.bin");
            Sim.Command("card save " + saved);
            Assert.That(File.ReadAllBytes(saved), Is.EqualTo(first));
        }
    }
}
