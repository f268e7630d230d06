// Reads the card in front of the reader: the reader's version, the card's
// UID and block 4, with the factory key.
//
//   ReadCard.exe [PORT]     (default: $PKMIFARE232_PORT, else 1)
//
// Build: mcs ReadCard.cs -r:PkMifare232.Net.dll   (or csc, or the .csproj)
using System;
using PkMifare232;

static class ReadCard
{
    static int Main(string[] args)
    {
        try
        {
            using (var reader = args.Length > 0 ? new Reader(int.Parse(args[0])) : new Reader())
            {
                Console.WriteLine("reader version {0}", Hex(reader.GetVersion()));
                CardInfo card = reader.GetCardType();
                Console.WriteLine("card UID {0}, type 0x{1:X2}", Hex(card.Uid), card.Type);
                Console.WriteLine("block 4: {0}", Hex(reader.Read(4)));
                reader.Beep(1);
            }
            return 0;
        }
        catch (ReaderStatusException e) when (e.Status == ReaderStatus.NoCard)
        {
            Console.Error.WriteLine("no card in front of the reader");
            return 1;
        }
        catch (ReaderException e)
        {
            // e.Command, e.Code, e.Name and e.Description are there for programs.
            Console.Error.WriteLine(e.Message);
            return 1;
        }
    }

    static string Hex(byte[] bytes)
    {
        return BitConverter.ToString(bytes).Replace('-', ' ').ToLowerInvariant();
    }
}
