// Reads the card in front of the reader: the reader's version, the card's
// UID and block 4, with the factory key.
//
//   ReadCard.exe [PORT]     (default: $PKMIFARE232_PORT, else 1)
//
// Build: mcs ReadCard.cs -r:PkMifare232.Net.dll   (or csc), or with the .NET
// SDK and the NuGet package: ReadCard.csproj beside it (dotnet/README.md)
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
        catch (DllNotFoundException e)
        {
            Console.Error.WriteLine("the native library was not found: " + WhereLooked());
            Console.Error.WriteLine("(" + e.Message + ")");
            return 1;
        }
    }

    // Where the runtime looks for the library the assembly declares.
    static string WhereLooked()
    {
        var here = AppDomain.CurrentDomain.BaseDirectory;
        if (Environment.OSVersion.Platform == PlatformID.Win32NT)
            return string.Format("looked for PkMifare232.dll ({0}-bit, as this process) beside the program in {1}, " +
                                 "in runtimes\\win-x{2}\\native\\ there (the NuGet package's), in the system " +
                                 "folders and on PATH", IntPtr.Size * 8, here, IntPtr.Size == 8 ? "64" : "86");
        return string.Format("looked for {0} (then libPkMifare232.so) beside the program in {1}, in " +
                             "runtimes/linux-x64/native/ there (the NuGet package's), and where the system's " +
                             "loader looks: LD_LIBRARY_PATH, then the ldconfig cache (the Debian package " +
                             "libpkmifare232-1 installs it there)", Native.LinuxLibraryFile, here);
    }

    static string Hex(byte[] bytes)
    {
        return BitConverter.ToString(bytes).Replace('-', ' ').ToLowerInvariant();
    }
}
