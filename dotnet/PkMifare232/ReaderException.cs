using System;

namespace PkMifare232
{
    /// <summary>
    /// A call answered a nonzero result, or an answer the library accepted
    /// did not carry what was asked for.
    /// </summary>
    /// <remarks>
    /// <see cref="Code"/> is the result byte; <see cref="Name"/> its name in the
    /// library's result table ("NoAnswer") or, for a status byte of the reader's
    /// own, in the reader's status table ("AuthFailed"; "ReaderStatus" for a
    /// value the table does not list); <see cref="Description"/> what it means;
    /// <see cref="Command"/> the <see cref="Reader"/> method that failed.
    /// <see cref="Exception.Message"/> is "Command: Description (result Code, Name)".
    /// </remarks>
    [Serializable]
    public class ReaderException : Exception
    {
        /// <summary>The result byte the library answered.</summary>
        public byte Code { get; private set; }

        /// <summary>The name of <see cref="Code"/> in its table.</summary>
        public string Name { get; private set; }

        /// <summary>What <see cref="Code"/> means (the table's text, or a more exact one).</summary>
        public string Description { get; private set; }

        /// <summary>The <see cref="Reader"/> method that failed ("Read", "GetVersion", ...).</summary>
        public string Command { get; private set; }

        /// <summary>The code as a <see cref="PkMifare232.Result"/>, or null for a reader status.</summary>
        public Result? Result
        {
            get { return Enum.IsDefined(typeof(Result), Code) ? (Result?)Code : null; }
        }

        /// <summary>A failure with the table's name and text for <paramref name="code"/>.</summary>
        /// <param name="command">The method that failed.</param>
        /// <param name="code">The result byte.</param>
        public ReaderException(string command, byte code)
            : this(command, code, Describe(code).Item1, Describe(code).Item2)
        {
        }

        /// <summary>A failure with a name and text of its own.</summary>
        /// <param name="command">The method that failed.</param>
        /// <param name="code">The result byte.</param>
        /// <param name="name">Its name.</param>
        /// <param name="description">What went wrong.</param>
        public ReaderException(string command, byte code, string name, string description)
            : base(Format(command, code, name, description, false))
        {
            Command = command;
            Code = code;
            Name = name;
            Description = description;
        }

        /// <summary>For <see cref="ReaderStatusException"/>: its own message form.</summary>
        protected ReaderException(string command, byte code, string name, string description, bool status)
            : base(Format(command, code, name, description, status))
        {
            Command = command;
            Code = code;
            Name = name;
            Description = description;
        }

        /// <summary>Deserialisation.</summary>
        protected ReaderException(System.Runtime.Serialization.SerializationInfo info,
                                  System.Runtime.Serialization.StreamingContext context)
            : base(info, context)
        {
            Code = info.GetByte("Code");
            Name = info.GetString("Name");
            Description = info.GetString("Description");
            Command = info.GetString("Command");
        }

        /// <summary>Serialisation: the four fields with the base's.</summary>
        /// <param name="info">Where they go.</param>
        /// <param name="context">The context.</param>
        public override void GetObjectData(System.Runtime.Serialization.SerializationInfo info,
                                           System.Runtime.Serialization.StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("Code", Code);
            info.AddValue("Name", Name);
            info.AddValue("Description", Description);
            info.AddValue("Command", Command);
        }

        internal static bool IsResult(byte code)
        {
            return Enum.IsDefined(typeof(Result), code);
        }

        /// <summary>The exception a nonzero <paramref name="code"/> gives: a
        /// <see cref="ReaderStatusException"/> for a value that is not one of the
        /// library's own codes.</summary>
        internal static ReaderException For(string command, byte code)
        {
            return IsResult(code) ? new ReaderException(command, code) : new ReaderStatusException(command, code);
        }

        internal static Tuple<string, string> Describe(byte code)
        {
            if (IsResult(code))
                return Tuple.Create(((Result)code).ToString(), ((Result)code).Message());
            if (Enum.IsDefined(typeof(ReaderStatus), code))
                return Tuple.Create(((ReaderStatus)code).ToString(), ((ReaderStatus)code).Message());
            return Tuple.Create("ReaderStatus", string.Format("the reader answered with status 0x{0:X2}", code));
        }

        private static string Format(string command, byte code, string name, string description, bool status)
        {
            // A status as "reader status 0x11": "result 17" would read as one of the library's codes.
            return status
                ? string.Format("{0}: {1} (reader status 0x{2:X2}, {3})", command, description, code, name)
                : string.Format("{0}: {1} (result {2}, {3})", command, description, code, name);
        }
    }

    /// <summary>
    /// A status-returning command got a nonzero status byte from the reader
    /// (no card, a key that does not open the sector, ...).
    /// </summary>
    /// <remarks>Reader statuses share the code space with the library's codes: a
    /// status that equals one of them (1, 2, 3, 4, 6, 7, 255) is reported as
    /// that code, by a <see cref="ReaderException"/>.</remarks>
    [Serializable]
    public class ReaderStatusException : ReaderException
    {
        /// <summary>The reader's status byte. A value the status table does not
        /// list is kept as it is (<see cref="Enum.IsDefined"/> tells;
        /// <see cref="ReaderException.Name"/> is then "ReaderStatus").</summary>
        public ReaderStatus Status
        {
            get { return (ReaderStatus)Code; }
        }

        /// <summary>A refusal with the status table's name and text.</summary>
        /// <param name="command">The method that failed.</param>
        /// <param name="status">The reader's status byte.</param>
        public ReaderStatusException(string command, byte status)
            : base(command, status, Describe(status).Item1, Describe(status).Item2, true)
        {
        }

        /// <summary>Deserialisation.</summary>
        protected ReaderStatusException(System.Runtime.Serialization.SerializationInfo info,
                                        System.Runtime.Serialization.StreamingContext context)
            : base(info, context)
        {
        }
    }
}
