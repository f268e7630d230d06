using System;
using NUnit.Framework;

namespace PkMifare232.Tests
{
    /// <summary>A stand-in for the library, for answers no reader can be made
    /// to send and for calls that must not reach it.</summary>
    internal sealed class FakeLibrary : ILibrary
    {
        public int Calls;
        public int Closes;
        public int Frees;
        public Func<int, byte[], byte[], byte> CardType = (mode, type, info) => 0;
        public ReadFunction Read = (int block, int blocks, int offset, int mode, byte[] key, ref int length, byte[] data) => 0;

        public delegate byte ReadFunction(int block, int blocks, int offset, int mode, byte[] key, ref int length, byte[] data);

        public string Open(string port) { return null; }
        public string Device() { return "fake"; }
        public byte Close() { Closes++; return 0; }
        public void Free() { Frees++; }
        public byte ResetDv() { Calls++; return 0; }
        public byte GetDvVer(byte[] version) { Calls++; return 0; }
        public byte GetDvState(byte[] state) { Calls++; return 0; }
        public byte LightBeepDv(int light, int a, int b) { Calls++; return 0; }
        public byte SleepDv(int on) { Calls++; return 0; }
        public byte LogonDv(byte[] password) { Calls++; return 0; }
        public byte InitDvPwd(byte[] password) { Calls++; return 0; }
        public byte ChangeDvPwd(byte[] o, byte[] n) { Calls++; return 0; }
        public byte GetCardType(int mode, byte[] type, byte[] info) { Calls++; return CardType(mode, type, info); }
        public byte ReadCard(int block, int blocks, int offset, int mode, byte[] key, ref int length, byte[] data)
        {
            Calls++;
            return Read(block, blocks, offset, mode, key, ref length, data);
        }
        public byte WriteCard(int block, int blocks, int offset, int mode, byte[] key, int length, byte[] data) { Calls++; return 0; }
        public byte ChangePwd(int block, int mode, byte[] o, byte[] n) { Calls++; return 0; }
    }

    [TestFixture]
    public class StrictTests
    {
        private FakeLibrary m_lib;
        private Reader m_reader;

        [SetUp]
        public void Open()
        {
            m_lib = new FakeLibrary();
            m_reader = new Reader(1, null, KeyType.A, m_lib);
        }

        [TearDown]
        public void Close()
        {
            m_reader.Dispose();
        }

        [Test]
        public void CardTypeSuccessWithoutOutputsThrows()
        {
            // A status-only reply of status 0: the library answers 0 and writes nothing.
            var e = Assert.Throws<ReaderException>(() => m_reader.GetCardType());
            Assert.That(e.Result, Is.EqualTo(Result.BadAnswer));
            Assert.That(e.Description, Is.EqualTo("the reader answered success without a card type"));
        }

        [Test]
        public void CardTypeWrittenIsTaken()
        {
            // Outputs that keep the fill value in all but one byte still count as written.
            m_lib.CardType = (mode, type, info) =>
            {
                type[0] = 0xA5;
                info[7] = 0x00;
                return 0;
            };
            var card = m_reader.GetCardType();
            Assert.That(card.Type, Is.EqualTo(0xA5));
            Assert.That(card.Info, Is.EqualTo(new byte[] { 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x00 }));
        }

        internal static readonly int[] WrongLengths = { 0, 15, 17, 90 };

        [TestCaseSource("WrongLengths")]
        public void ReadSuccessWithOtherThanTheWantedBytesThrows(int came)
        {
            m_lib.Read = (int block, int blocks, int offset, int mode, byte[] key, ref int length, byte[] data) =>
            {
                length = came;
                return 0;
            };
            var e = Assert.Throws<ReaderException>(() => m_reader.Read(4));
            Assert.That(e.Result, Is.EqualTo(Result.BadAnswer));
            Assert.That(e.Description, Is.EqualTo(string.Format("the reader answered success with {0} data bytes, 16 wanted", came)));
        }

        [Test]
        public void ReadPassesItsArguments()
        {
            var seen = "";
            m_lib.Read = (int block, int blocks, int offset, int mode, byte[] key, ref int length, byte[] data) =>
            {
                seen = string.Format("{0} {1} {2} {3} {4} {5} {6}", block, blocks, offset, mode,
                                     BitConverter.ToString(key), length, data.Length);
                for (int i = 0; i < length; i++)
                    data[i] = (byte)(i + 1);
                return 0;
            };
            Assert.That(m_reader.ReadBytes(300, 10, 6, new byte[] { 1, 2, 3, 4, 5, 6 }, KeyType.B),
                        Is.EqualTo(new byte[] { 1, 2, 3, 4, 5, 6 }));
            Assert.That(seen, Is.EqualTo("300 0 10 4 01-02-03-04-05-06 6 90"));
            Assert.That(m_reader.Read(8, 3).Length, Is.EqualTo(48));
            Assert.That(seen, Is.EqualTo("8 3 0 0 FF-FF-FF-FF-FF-FF 48 90"));
        }

        internal static readonly object[] StatusCodes =
        {
            // (code, exception type, name, message)
            new object[] { (byte)0x11, typeof(ReaderStatusException), "AuthFailed",
                           "Read: the key does not open the sector (reader status 0x11, AuthFailed)" },
            new object[] { (byte)0x42, typeof(ReaderStatusException), "ReaderStatus",
                           "Read: the reader answered with status 0x42 (reader status 0x42, ReaderStatus)" },
            // A status equal to one of the library's codes is that code.
            new object[] { (byte)4, typeof(ReaderException), "NoAnswer",
                           "Read: no answer from the reader within 1 s (result 4, NoAnswer)" },
        };

        [TestCaseSource("StatusCodes")]
        public void ResultCodesMapToExceptions(byte code, Type type, string name, string message)
        {
            m_lib.Read = (int block, int blocks, int offset, int mode, byte[] key, ref int length, byte[] data) => code;
            var e = Assert.Catch<ReaderException>(() => m_reader.Read(4));
            Assert.That(e.GetType(), Is.EqualTo(type));
            Assert.That(e.Code, Is.EqualTo(code));
            Assert.That(e.Name, Is.EqualTo(name));
            Assert.That(e.Message, Is.EqualTo(message));
        }

        internal static readonly object[] BadArguments =
        {
            new object[] { new Action<Reader>(r => r.Read(4, 4)) },
            new object[] { new Action<Reader>(r => r.Read(4, 0)) },
            new object[] { new Action<Reader>(r => r.Read(-1)) },
            new object[] { new Action<Reader>(r => r.Read(65536)) },
            new object[] { new Action<Reader>(r => r.Read(4, key: new byte[5])) },
            new object[] { new Action<Reader>(r => r.Read(4, keyType: (KeyType)1)) },
            new object[] { new Action<Reader>(r => r.ReadBytes(4, 16, 0)) },
            new object[] { new Action<Reader>(r => r.ReadBytes(4, 10, 7)) },
            new object[] { new Action<Reader>(r => r.ReadBytes(4, 0, -1)) },
            new object[] { new Action<Reader>(r => r.Write(4, new byte[15])) },
            new object[] { new Action<Reader>(r => r.Write(4, new byte[64])) },
            new object[] { new Action<Reader>(r => r.Write(4, new byte[0])) },
            new object[] { new Action<Reader>(r => r.Write(4, null)) },
            new object[] { new Action<Reader>(r => r.WriteBytes(4, 10, new byte[7])) },
            new object[] { new Action<Reader>(r => r.WriteBytes(4, -1, new byte[1])) },
            new object[] { new Action<Reader>(r => r.Logon(new byte[7])) },
            new object[] { new Action<Reader>(r => r.SetPassword(null)) },
            new object[] { new Action<Reader>(r => r.ChangePassword(new byte[6], new byte[5])) },
            new object[] { new Action<Reader>(r => r.Beep(256)) },
            new object[] { new Action<Reader>(r => r.Beep(0, -1)) },
            new object[] { new Action<Reader>(r => r.ChangeKey(4, new byte[5])) },
            new object[] { new Action<Reader>(r => r.ChangeKey(4, new byte[6], new byte[7])) },
        };

        [TestCaseSource("BadArguments")]
        public void ArgumentsAreCheckedBeforeTheCall(Action<Reader> call)
        {
            Assert.Catch<ArgumentException>(() => call(m_reader));
            Assert.That(m_lib.Calls, Is.EqualTo(0), "the library was called");
        }

        [Test]
        public void BadConstructorArgumentsOpenNothing()
        {
            m_reader.Dispose();
            Assert.Catch<ArgumentException>(() => new Reader(1, new byte[5], KeyType.A, m_lib));
            Assert.Catch<ArgumentException>(() => new Reader(1, null, (KeyType)2, m_lib));
            m_reader = new Reader(1, null, KeyType.A, m_lib); // the failed ones hold no link
        }

        [Test]
        public void TheCallersBuffersAreCopied()
        {
            var key = new byte[] { 1, 2, 3, 4, 5, 6 };
            m_reader.Dispose();
            m_reader = new Reader(1, key, KeyType.B, m_lib);
            key[0] = 9;
            Assert.That(m_reader.Key[0], Is.EqualTo(1));
            m_reader.Key[1] = 9;
            Assert.That(m_reader.Key[1], Is.EqualTo(2));
            Assert.That(m_reader.KeyType, Is.EqualTo(KeyType.B));
        }

        [Test]
        public void AReaderCollectedWithoutDisposeFreesTheLink()
        {
            m_reader.Dispose();
            Assert.That(m_lib.Closes, Is.EqualTo(1));
            Assert.That(m_lib.Frees, Is.EqualTo(1));
            // Made on a thread of its own: once that thread has ended, no
            // stack (Mono scans them conservatively) can still point at it.
            var maker = new System.Threading.Thread(() => Abandon(m_lib));
            maker.Start();
            maker.Join();
            for (int i = 0; i < 10 && m_lib.Frees < 2; i++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
            m_reader = new Reader(1, null, KeyType.A, m_lib);
            Assert.That(m_lib.Frees, Is.EqualTo(2), "the abandoned Reader's link was released once");
        }

        [System.Runtime.CompilerServices.MethodImpl(System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static void Abandon(FakeLibrary lib)
        {
            new Reader(1, null, KeyType.A, lib).GetState();
        }

        [Test]
        public void ResolverCandidatesOnThisSystem()
        {
            var candidates = NativeResolver.Candidates();
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                Assert.That(candidates, Is.Empty);
            else
                Assert.That(candidates[0], Is.EqualTo(Native.LinuxLibraryFile).Or.EqualTo(Native.MacLibraryFile));
        }

        [Test]
        public void TheEnumsCoverTheirTexts()
        {
            foreach (Result r in Enum.GetValues(typeof(Result)))
                Assert.That(r.Message(), Is.Not.Null.And.Not.Empty);
            foreach (ReaderStatus s in Enum.GetValues(typeof(ReaderStatus)))
            {
                Assert.That(s.Message(), Is.Not.Null.And.Not.Empty);
                // A status is told from a result by its value.
                Assert.That(s == ReaderStatus.Ok || !Enum.IsDefined(typeof(Result), (byte)s), s.ToString());
            }
            Assert.That(((Result)5).Message(), Is.Null);
        }
    }
}
