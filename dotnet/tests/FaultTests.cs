using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;
using NUnit.Framework;

namespace PkMifare232.Tests
{
    /// <summary>What a misbehaving reader or card makes each kind of command
    /// throw (acknowledgement-only, checking, status-returning).</summary>
    [TestFixture]
    public class FaultTests : SimulatorFixture
    {
        private static readonly byte[] WrongKey = { 1, 2, 3, 4, 5, 6 };

        private static readonly Dictionary<string, Action<Reader>> Calls = new Dictionary<string, Action<Reader>>
        {
            { "Reset", r => r.Reset() },
            { "GetVersion", r => r.GetVersion() },
            { "GetState", r => r.GetState() },
            { "Beep", r => r.Beep(0, 0) },
            { "Sleep", r => r.Sleep() },
            { "Logon", r => r.Logon(new byte[6]) },
            { "SetPassword", r => r.SetPassword(new byte[6]) },
            { "ChangePassword", r => r.ChangePassword(new byte[6], new byte[6]) },
            { "GetCardType", r => r.GetCardType() },
            { "Read", r => r.Read(4) },
            { "Write", r => r.Write(4, new byte[16]) },
            { "ChangeKey", r => r.ChangeKey(4, Reader.TransportKey) },
            { "ReadWithWrongKey", r => r.Read(4, key: WrongKey) },
            { "WriteWithWrongKey", r => r.Write(4, new byte[16], WrongKey) },
        };

        // (what goes wrong, call, code it throws; a library code throws
        // ReaderException, a reader status ReaderStatusException). "fault X"
        // is a fault of the simulator on the next request.
        internal static readonly object[] Cases =
        {
            new object[] { "fault silence", "Reset", (byte)Result.NoAnswer },
            new object[] { "fault silence", "GetVersion", (byte)Result.BadAnswer },
            new object[] { "fault silence", "Beep", (byte)Result.BadAnswer },
            new object[] { "fault silence", "GetCardType", (byte)Result.NoAnswer },
            new object[] { "fault silence", "Write", (byte)Result.NoAnswer },
            new object[] { "fault no-reply", "Read", (byte)Result.NoAnswer },
            new object[] { "fault no-reply", "Logon", (byte)Result.BadAnswer },
            new object[] { "fault wrong-ack", "Reset", (byte)Result.Refused },
            new object[] { "fault wrong-ack", "Sleep", (byte)Result.Refused },
            new object[] { "fault wrong-ack", "GetState", (byte)Result.BadAnswer },
            new object[] { "fault wrong-ack", "ChangePassword", (byte)Result.BadAnswer },
            new object[] { "fault merged-ack", "GetVersion", (byte)Result.BadAnswer },
            new object[] { "fault merged-ack", "Write", (byte)Result.BadAnswer },
            new object[] { "fault bad-checksum", "GetVersion", (byte)Result.Refused },
            new object[] { "fault bad-checksum", "GetCardType", (byte)Result.BadReply },
            new object[] { "fault bad-checksum", "Read", (byte)Result.BadReply },
            new object[] { "fault bad-checksum", "SetPassword", (byte)Result.Refused },
            new object[] { "fault bad-start", "ChangeKey", (byte)Result.BadReply },
            new object[] { "fault bad-end", "ChangePassword", (byte)Result.BadReply },
            new object[] { "fault short-reply", "GetVersion", (byte)Result.BadAnswer },
            new object[] { "fault short-reply", "Read", (byte)Result.BadAnswer },    // 15 of 16 bytes: strict
            new object[] { "fault long-reply", "Read", (byte)Result.BadAnswer },     // 17 of 16 bytes: strict
            new object[] { "fault long-reply", "ChangePassword", (byte)Result.BadAnswer },
            new object[] { "fault overlong", "Read", (byte)Result.BadReply },        // cut to 96 bytes: no end byte
            new object[] { "fault late-ack", "GetCardType", (byte)Result.NoAnswer },
            new object[] { "fault late-reply", "GetVersion", (byte)Result.BadAnswer },
            new object[] { "fault late-reply", "Read", (byte)Result.NoAnswer },
            new object[] { "fault late-reply", "ChangeKey", (byte)Result.NoAnswer },
            new object[] { "fault stale-before", "GetState", (byte)Result.BadAnswer },
            new object[] { "wrong key", "ReadWithWrongKey", (byte)ReaderStatus.AuthFailed },
            new object[] { "wrong key", "WriteWithWrongKey", (byte)ReaderStatus.AuthFailed },
            new object[] { "card remove", "GetCardType", (byte)ReaderStatus.NoCard },
            new object[] { "card remove", "Read", (byte)ReaderStatus.NoCard },
            new object[] { "card remove", "ChangeKey", (byte)ReaderStatus.NoCard },
        };

        [TestCaseSource("Cases")]
        public void Fault(string fault, string call, byte code)
        {
            if (call == "SetPassword")
                Reader.Logon(new byte[6]);
            if (fault.StartsWith("fault ", StringComparison.Ordinal))
                Sim.Command(fault + " 1");
            else if (fault == "card remove")
                Sim.Command(fault);
            var thrown = Assert.Catch<ReaderException>(() => Calls[call](Reader));
            string command = call.Replace("WithWrongKey", "");
            Assert.That(thrown.Code, Is.EqualTo(code), thrown.Message);
            Assert.That(thrown.Command, Is.EqualTo(command));
            if (ReaderException.IsResult(code))
            {
                Assert.That(thrown.GetType(), Is.EqualTo(typeof(ReaderException)), thrown.Message);
                var result = (Result)code;
                Assert.That(thrown.Result, Is.EqualTo(result));
                Assert.That(thrown.Name, Is.EqualTo(result.ToString()));
                if (fault.EndsWith("short-reply") && call == "Read" || fault.EndsWith("long-reply") && call == "Read")
                    StringAssert.Contains("data bytes, 16 wanted", thrown.Description); // the library said 0
                else
                    Assert.That(thrown.Description, Is.EqualTo(result.Message()));
                Assert.That(thrown.Message, Is.EqualTo(string.Format("{0}: {1} (result {2}, {3})",
                                                                     command, thrown.Description, code, thrown.Name)));
            }
            else
            {
                var status = thrown as ReaderStatusException;
                Assert.That(status, Is.Not.Null, thrown.Message);
                Assert.That(status.Status, Is.EqualTo((ReaderStatus)code));
                Assert.That(status.Name, Is.EqualTo(((ReaderStatus)code).ToString()));
                Assert.That(status.Description, Is.EqualTo(((ReaderStatus)code).Message()));
            }
            // Once the fault is used up and the rest of the faulty answer is
            // in, a fresh link works again. (The old one may stay one chunk behind.)
            Reader.Dispose();
            Thread.Sleep(fault.Contains("late") ? 500 : 100);
            Sim.Command("card insert");
            Reader = new Reader(Sim.Port);
            Assert.That(Reader.GetVersion(), Is.EqualTo(new byte[] { 1, 2, 3 }));
        }

        [Test]
        public void TheStrictReadNamesWhatCame()
        {
            Sim.Command("fault short-reply 1");
            var e = Assert.Throws<ReaderException>(() => Reader.Read(4, 2));
            Assert.That(e.Description, Is.EqualTo("the reader answered success with 31 data bytes, 32 wanted"));
        }
    }

    /// <summary>A reader that goes away: the waiting command and every later
    /// one fail at once (BadReply for status-returning commands and reset,
    /// BadAnswer for the others).</summary>
    [TestFixture]
    public class HangUpTests
    {
        [Test]
        public void EveryCallFailsAtOnce()
        {
            using (var sim = new Simulator(50))
            using (var reader = new Reader(sim.Port))
            {
                sim.Command("fault hang-up 1");
                Assert.That(Assert.Throws<ReaderException>(() => reader.GetCardType()).Result, Is.EqualTo(Result.BadReply));
                var watch = Stopwatch.StartNew();
                Assert.That(Assert.Throws<ReaderException>(() => reader.GetVersion()).Result, Is.EqualTo(Result.BadAnswer));
                Assert.That(Assert.Throws<ReaderException>(() => reader.GetCardType()).Result, Is.EqualTo(Result.BadReply));
                Assert.That(Assert.Throws<ReaderException>(() => reader.Reset()).Result, Is.EqualTo(Result.BadReply));
                Assert.That(watch.ElapsedMilliseconds, Is.LessThan(500)); // no time-outs waited out
            }
        }
    }
}
